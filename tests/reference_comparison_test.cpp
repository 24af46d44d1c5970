// Compares convert_listing with the plain reference converter on listings made
// to hit every rule at once, and at the edges of the blocks the listing is
// read in.
#include "convert_listing.h"
#include "convert_bytes.h"
#include "reference_converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15u + 1) {}
    std::uint32_t next(std::uint32_t bound)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state % bound);
    }
};

const char* const words[] = {"CODE", "DATA", "BIT", "NUMBER", "code", "CODES", "COD", "BITS",
                             "NUMBE", "START", "100H", "0", "\xA0", "\xFF\x80\xC4", "A",
                             "NAME_OF_A_SYMBOL", "\x08", "\x0E", "\x1F", "!"};

// Appends random listing text, with no Ctrl-Z, until `listing` holds `size` bytes.
void append_text(Random& random, std::size_t size, std::string& listing)
{
    static const char white[] = {' ', '\t', '\v', '\f'};
    while (listing.size() < size) {
        std::uint32_t roll = random.next(100);
        if (roll < 45)
            listing += words[random.next(sizeof words / sizeof *words)];
        else if (roll < 75)
            listing += ' ';
        else if (roll < 83)
            listing += random.next(2) ? "\n" : "\r\n";
        else if (roll < 89)
            listing += white[random.next(4)];
        else if (roll < 95)
            listing += '\r';
        else if (roll < 96)
            listing += '\0';
        else if (roll < 98)
            listing.append(random.next(300), random.next(2) ? 'x' : ' ');
        else
            listing.append(random.next(300), random.next(2) ? '\r' : '\n');
    }
    listing.resize(size);
}

void expect_same_as_reference(const std::string& listing)
{
    std::string expected = reference_convert(listing);
    std::string actual = convert_bytes(listing);
    ASSERT_EQ(actual.size(), expected.size());
    ASSERT_TRUE(actual == expected);
}

TEST(ReferenceComparison, RandomListings)
{
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random random(seed);
        std::size_t size = seed % 25 == 0 ? 2 * listing_block_size + random.next(100000)
                                          : random.next(4000);
        std::string listing;
        append_text(random, size, listing);
        if (random.next(4) == 0)
            listing.insert(random.next(static_cast<std::uint32_t>(listing.size() + 1)), 1, '\x1A');
        expect_same_as_reference(listing);
    }
}

// Every snippet is placed at every offset around the end of the first block,
// after random text, so that each of its bytes is once the last byte of a
// block and once the first of the next. Where the blocks are smaller than the
// offsets, the offset counts from the end of a later block.
// Every offset is tried, so small blocks cross many more edges for the same
// work; the program's own blocks would only take longer, so only the builds
// with small blocks have this test.
#if SYMDEF_LISTING_BLOCK_SIZE <= 4096
TEST(ReferenceComparison, SnippetsAcrossABlockEnd)
{
    const std::string snippets[] = {
        "A CODE 1\r\nB DATA 2\r\n",
        "A\rB CO\r\rDE 1\r\r\nC BIT 3\n",
        "\x1A" "A CODE 1\n",
        "START CODE 100H\rFLAG BIT 20H\rX NUMBER 5\r",
        std::string(200, ' ') + "NAME CODE 1234" + std::string(100, '\r') + "5678 X DATA 9\n",
        std::string(300, '\r') + "A CODE 1\n",
    };
    Random random(7);
    std::string text;
    append_text(random, listing_block_size + 600, text);
    for (const std::string& snippet : snippets) {
        for (std::size_t before = 0; before <= snippet.size() + 300; ++before) {
            SCOPED_TRACE("snippet " + snippet.substr(0, 20) + ", bytes before block end " +
                         std::to_string(before));
            std::size_t lead = listing_block_size - before % listing_block_size;
            std::string listing = text.substr(before, lead) + snippet + text.substr(0, 600);
            expect_same_as_reference(listing);
        }
    }
}
#endif

}  // namespace
