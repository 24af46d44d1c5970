// convert_listing on streams that fail or shrink part way: it must stop
// cleanly, return the reason of each side that failed, and have written
// exactly what the bytes it did see give.
#include "convert_bytes.h"
#include "test_name.h"
#include "convert_listing.h"
#include "reference_converter.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace {

// A listing read from a file descriptor, which may fail once `fail_after`
// bytes were read, or be cut to `shrink_to` bytes after the first read.
struct Source {
    int fd;
    std::size_t fail_after;
    off_t shrink_to;
    std::string delivered;
};

ssize_t read_source(void* cookie, char* buffer, std::size_t size)
{
    Source& source = *static_cast<Source*>(cookie);
    if (source.delivered.size() >= source.fail_after) {
        errno = EIO;
        return -1;
    }
    if (size > source.fail_after - source.delivered.size())
        size = source.fail_after - source.delivered.size();
    ssize_t got = read(source.fd, buffer, size);
    if (got > 0)
        source.delivered.append(buffer, static_cast<std::size_t>(got));
    if (source.shrink_to >= 0 && ftruncate(source.fd, source.shrink_to) != 0)
        return -1;
    source.shrink_to = -1;
    return got;
}

// Definitions that accept writes while they fit in `room` bytes, and from the
// first that does not, fail every write with ENOSPC, like a full disk; or,
// `silent`, write nothing and set no errno, as some C runtimes' writes on a
// full disk do.
struct Sink {
    std::size_t room;
    std::string accepted;
    bool full;
    bool silent;
};

ssize_t write_sink(void* cookie, const char* buffer, std::size_t size)
{
    Sink& sink = *static_cast<Sink*>(cookie);
    if (sink.full || sink.accepted.size() + size > sink.room) {
        sink.full = true;
        if (sink.silent)
            return 0;
        errno = ENOSPC;
        return -1;
    }
    sink.accepted.append(buffer, size);
    return static_cast<ssize_t>(size);
}

// Streams on the source and the sink: through glibc's fopencookie, or the
// BSDs' and macOS's funopen, whose sizes are ints.
#if SYMDEF_HAS_FOPENCOOKIE
std::FILE* reading_stream(Source& source)
{
    return fopencookie(&source, "rb", {read_source, nullptr, nullptr, nullptr});
}

std::FILE* writing_stream(Sink& sink)
{
    return fopencookie(&sink, "wb", {nullptr, write_sink, nullptr, nullptr});
}
#else
int read_int_sized(void* cookie, char* buffer, int size)
{
    return static_cast<int>(read_source(cookie, buffer, static_cast<std::size_t>(size)));
}

int write_int_sized(void* cookie, const char* buffer, int size)
{
    return static_cast<int>(write_sink(cookie, buffer, static_cast<std::size_t>(size)));
}

std::FILE* reading_stream(Source& source)
{
    return funopen(&source, read_int_sized, nullptr, nullptr, nullptr);
}

std::FILE* writing_stream(Sink& sink)
{
    return funopen(&sink, nullptr, write_int_sized, nullptr, nullptr);
}
#endif

std::string many_symbols(int count)
{
    std::string listing;
    for (int i = 0; i < count; ++i)
        listing += "  " + std::to_string(i) + " 0000 MOV A,B\r\nS" + std::to_string(i) +
                   " CODE " + std::to_string(i) + "H\r\n";
    return listing;
}

struct Converted {
    std::string seen;  // the listing bytes convert_listing was given
    std::string written;
    ConversionErrors errors;
};

Converted convert_with(const std::string& listing, std::size_t fail_after, off_t shrink_to,
                       std::size_t room, bool silent = false)
{
    std::FILE* file = std::tmpfile();
    EXPECT_EQ(std::fwrite(listing.data(), 1, listing.size(), file), listing.size());
    EXPECT_EQ(std::fflush(file), 0);
    Source source{fileno(file), fail_after, shrink_to, {}};
    EXPECT_EQ(lseek(source.fd, 0, SEEK_SET), 0);
    Sink sink{room, {}, false, silent};
    std::FILE* in = reading_stream(source);
    std::FILE* out = writing_stream(sink);
    Converted result{"", "", convert_listing(in, out)};
    result.seen = source.delivered;
    std::fclose(in);
    std::fclose(out);
    std::fclose(file);
    result.written = sink.accepted;
    return result;
}

TEST(StreamFailure, ReadFailureEndsTheConversionVisibly)
{
    std::string listing = many_symbols(50000);
    for (std::size_t fail_after : {std::size_t{0}, std::size_t{10}, listing_block_size + 7,
                                   listing.size() / 2}) {
        SCOPED_TRACE(fail_after);
        Converted c = convert_with(listing, fail_after, -1, SIZE_MAX);
        EXPECT_EQ(c.errors.read_error, EIO);
        EXPECT_EQ(c.errors.write_error, 0);
        EXPECT_TRUE(c.seen == listing.substr(0, fail_after));
        EXPECT_TRUE(c.written == reference_convert(c.seen, true));
    }
}

// A read that fails inside a line leaves that line unfinished: it gives
// nothing, however much of a symbol line was read.
struct CutLine {
    const char* why;
    std::string listing;
    std::size_t fail_after;
    std::string definitions;
};

void PrintTo(const CutLine& c, std::ostream* os)
{
    *os << c.why;
}

const CutLine cut_lines[] = {
    {"inside a symbol line", "A CODE 1\nS999 CODE 123456H\nB CODE 2\n", 21, "DEF A 1\r\n"},
    {"just after a line feed", "A CODE 1\nS999 CODE 123456H\nB CODE 2\n", 27,
     "DEF A 1\r\nDEF S999 123456H\r\n"},
    {"between the CR and the LF", "A CODE 1\r\nB CODE 2\n", 9, ""},
    {"in the second piece of a long line", "A CODE 1 " + std::string(246, 'x') + " B DATA 2 3\n",
     264, "DEF A 1\r\n"},
    {"just after a whole piece of 255", std::string(247, ' ') + "A CODE 1" + "23\n", 255,
     "DEF A 1\r\n"},
};

class ReadFailure : public ::testing::TestWithParam<CutLine> {};

TEST_P(ReadFailure, GivesNothingOfAnUnfinishedLine)
{
    const CutLine& c = GetParam();
    Converted converted = convert_with(c.listing, c.fail_after, -1, SIZE_MAX);
    EXPECT_EQ(converted.errors.read_error, EIO);
    EXPECT_EQ(converted.seen, c.listing.substr(0, c.fail_after));
    EXPECT_EQ(converted.written, c.definitions);
#ifndef SYMDEF_CONVERSION_VARIANT
    EXPECT_EQ(reference_convert(converted.seen, true), c.definitions);
#endif
}

INSTANTIATE_TEST_SUITE_P(Cuts, ReadFailure, ::testing::ValuesIn(cut_lines),
                         [](const ::testing::TestParamInfo<CutLine>& info) {
                             return test_name(info.param.why);
                         });

TEST(StreamFailure, ListingThatShrinksWhileReadEndsEarly)
{
    std::string listing = many_symbols(50000);
    for (off_t shrink_to : {off_t{0}, off_t{1000}, static_cast<off_t>(listing_block_size + 5000)}) {
        SCOPED_TRACE(shrink_to);
        Converted c = convert_with(listing, SIZE_MAX, shrink_to, SIZE_MAX);
        EXPECT_EQ(c.errors.read_error, 0);
        EXPECT_EQ(c.errors.write_error, 0);
        EXPECT_LT(c.seen.size(), listing.size());
        EXPECT_TRUE(c.written == reference_convert(c.seen));
    }
}

TEST(StreamFailure, WriteFailureStopsTheConversionVisibly)
{
    std::string listing = many_symbols(20000);
    std::string expected = reference_convert(listing);
    Converted c = convert_with(listing, SIZE_MAX, -1, 100000);
    EXPECT_EQ(c.errors.write_error, ENOSPC);
    EXPECT_EQ(c.errors.read_error, 0);
    EXPECT_GT(c.written.size(), 0u);
    EXPECT_TRUE(c.written == expected.substr(0, c.written.size()));
    EXPECT_LT(c.seen.size(), listing.size()) << "reading went on after the write failed";
}

// A write that writes nothing and says nothing is a failure all the same,
// with the reason a short write has.
TEST(StreamFailure, SilentShortWriteIsAFullDisk)
{
    Converted c = convert_with(many_symbols(20000), SIZE_MAX, -1, 100000, true);
    EXPECT_EQ(c.errors.write_error, ENOSPC);
    EXPECT_EQ(c.errors.read_error, 0);
}

// A read that fails, then the last write of what was converted: each side
// keeps its own reason.
TEST(StreamFailure, ReadAndWriteFailuresKeepTheirOwnReasons)
{
    Converted c = convert_with(many_symbols(50000), 100000, -1, 0);
    EXPECT_EQ(c.errors.read_error, EIO);
    EXPECT_EQ(c.errors.write_error, ENOSPC);
}

}  // namespace
