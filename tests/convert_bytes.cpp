/*
 * Feeds a listing held in memory to the converter and returns what it wrote; failed stream setup
 * or a reported error fails the calling test.
 */
#include "convert_bytes.h"

#include "convert_listing.h"

#include <gtest/gtest.h>

#include <cstdio>

static std::string read_all(std::FILE* file)
{
    std::string bytes;
    char block[4096];
    std::size_t got;
    std::rewind(file);
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.append(block, got);
    return bytes;
}

// Runs convert_listing on the bytes through temporary files.
std::string convert_bytes(const std::string& listing)
{
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(in && out);
    EXPECT_EQ(std::fwrite(listing.data(), 1, listing.size(), in), listing.size());
    // Writing left the position at the end, and C requires repositioning before a stream switches
    // to reading.
    std::rewind(in);
    ConversionErrors errors = convert_listing(in, out);
    EXPECT_EQ(errors.read_error, 0);
    EXPECT_EQ(errors.write_error, 0);
    std::string definitions = read_all(out);
    std::fclose(in);
    std::fclose(out);
    return definitions;
}
