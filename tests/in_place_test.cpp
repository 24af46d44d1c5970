// A definition file with a second name is written in place, as a shell
// redirection writes it: at every moment, and after any failure or signal,
// it holds the old definitions whole or a prefix of the new ones, never new
// lines followed by old ones.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <vector>

namespace {

// The tests of this file that need no table.
class WrittenInPlace : public Symdef {};

std::string listing_of(int symbols)
{
    std::string listing = " heading\n";
    for (int i = 0; i < symbols; ++i)
        listing += "S" + std::to_string(i) + " NUMBER " + std::to_string(i) + "\n";
    return listing;
}

std::string definitions_of(int symbols)
{
    std::string definitions;
    for (int i = 0; i < symbols; ++i)
        definitions += "DEF S" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    return definitions;
}

// Far longer than any result below, so that its tail would show.
std::string long_old_file()
{
    std::string old;
    for (int i = 0; i < 100000; ++i)
        old += "DEF OLD" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    return old;
}

::testing::AssertionResult is_prefix(const std::string& part, const std::string& whole)
{
    if (part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the file, " << part.size() << " bytes beginning \""
                                         << part.substr(0, 40) << "\", is no prefix of the "
                                         << whole.size() << "-byte result";
}

// strace makes the nth write of the run fail with `error`.
RunOptions failing_write(int nth, const std::string& error)
{
    RunOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                       "-e", "inject=write:error=" + error + ":when=" + std::to_string(nth),
                       "-E", "ASAN_OPTIONS=detect_leaks=0"};
    return options;
}

RunOptions file_size_limit(rlim_t bytes)
{
    RunOptions options;
    options.file_size_limit = bytes;
    return options;
}

enum class Leaves { the_result, the_old_file, a_prefix };

struct InPlace {
    const char* name;        // the row's test name
    int symbols;             // in the listing; -1 for one whose first read fails
    RunOptions (*options)();
    bool needs_strace;
    int status;
    std::string message;
    Leaves leaves;
};


void PrintTo(const InPlace& c, std::ostream* os)
{
    *os << c.name;
}

// Built once the tests run: a row's message uses the harness's strings,
// which are not yet made while tables at namespace scope are.
std::vector<InPlace> in_place_cases()
{
    return {
        {"ALongerOldFile", 1, [] { return RunOptions{}; }, false, 0, "", Leaves::the_result},
        {"AnEmptyResult", 0, [] { return RunOptions{}; }, false, 0, "", Leaves::the_result},
        {"AListingThatFailsAtItsFirstRead", -1, [] { return RunOptions{}; }, false, 1,
         "symdef: cannot read 'prog.lst': " + unreadable_listing + "\n", Leaves::the_old_file},
        {"AWritePastTheFileSizeLimit", 20000, [] { return file_size_limit(4096); }, false, 1,
         "symdef: cannot write 'prog.noi': File too large\n", Leaves::a_prefix},
        {"AnInputOutputErrorAtTheFirstWrite", 20000, [] { return failing_write(1, "EIO"); },
         true, 1,
         "symdef: cannot write 'prog.noi': Input/output error\n", Leaves::a_prefix},
        {"AFullDiskAtTheSecondWrite", 20000, [] { return failing_write(2, "ENOSPC"); }, true, 1,
         "symdef: cannot write 'prog.noi': No space left on device\n", Leaves::a_prefix},
        {"TheQuotaReachedAtTheSecondWrite", 20000, [] { return failing_write(2, "EDQUOT"); },
         true, 1,
         "symdef: cannot write 'prog.noi': Disk quota exceeded\n", Leaves::a_prefix},
    };
}

class InPlaceWriting : public Symdef, public ::testing::WithParamInterface<InPlace> {};

TEST_P(InPlaceWriting, WritesAFileWithTwoNamesAsARedirectionWould)
{
    const InPlace& c = GetParam();
    if (windows_program && c.leaves == Leaves::a_prefix)
        GTEST_SKIP() << "set up the POSIX way; SaysWhatTheSystemSaysWhenAWriteFails has Windows's";
    if (c.needs_strace && why_calls_cannot_be_injected())
        GTEST_SKIP() << why_calls_cannot_be_injected();
    const std::string old = long_old_file();
    // Its first bytes cannot be read, for a Windows program under Wine too.
    if (c.symbols < 0)
        fs::create_symlink("/proc/self/mem", dir / "prog.lst");
    else
        write_file(dir / "prog.lst", listing_of(c.symbols));
    write_file(dir / "prog.noi", old);
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    Outcome r = run_symdef(dir, {"prog"}, c.options());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    std::string now = read_file(dir / "other.noi");
    EXPECT_EQ(read_file(dir / "prog.noi"), now);
    switch (c.leaves) {
    case Leaves::the_result:
        EXPECT_TRUE(same_bytes(now, definitions_of(c.symbols)));
        break;
    case Leaves::the_old_file:
        EXPECT_TRUE(same_bytes(now, old));
        break;
    case Leaves::a_prefix:
        EXPECT_TRUE(is_prefix(now, definitions_of(c.symbols)));
        EXPECT_LT(now.size(), definitions_of(c.symbols).size());
        break;
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"other.noi", "prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(WritesInPlace, InPlaceWriting, ::testing::ValuesIn(in_place_cases()),
                         [](const ::testing::TestParamInfo<InPlace>& info) {
                             return std::string(info.param.name);
                         });

// A listing whose first 4096 bytes, its first read, end inside a symbol
// line, and whose next read fails: the run ends as the listing cannot be
// read, and nothing of the line cut short reaches the definition file. A
// file with one name is kept as it was; one with two names, written in
// place, holds the definitions of the whole lines before the cut.
std::string listing_cut_at_its_first_read()
{
    const std::string first = "A CODE 1\n";
    const std::string cut = "S999 CODE 12";
    std::string listing = first + "; " + std::string(4096 - first.size() - 3 - cut.size(), 'x') +
                          "\n" + cut;
    EXPECT_EQ(listing.size(), 4096u);
    return listing + "3456H\nB CODE 2\n";
}

class FailedRead : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedRead, WritesNothingOfALineThatAFailedReadCut)
{
    // strace makes the reads of a Windows program under Wine fail too.
    if (const char* why = windows_program ? nullptr : why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    if (!shell("command -v strace >/dev/null"))
        GTEST_SKIP() << "needs strace (Debian package strace)";
    const bool two_names = GetParam();
    write_file(dir / "prog.lst", listing_cut_at_its_first_read());
    write_old_definitions(dir / "prog.noi");
    if (two_names)
        fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    RunOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null",
                       "-P", (dir / "prog.lst").string(),
                       "-e", "trace=read", "-e", "inject=read:error=EIO:when=2",
                       "-E", "ASAN_OPTIONS=detect_leaks=0"};
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot read 'prog.lst': " + unreadable_listing + "\n");
    if (two_names) {
        EXPECT_EQ(read_file(dir / "prog.noi"), "DEF A 1\r\n");
        EXPECT_EQ(read_file(dir / "other.noi"), "DEF A 1\r\n");
    } else {
        expect_old_definitions(dir / "prog.noi");
    }
    std::vector<std::string> left = {"prog.lst", "prog.noi"};
    if (two_names)
        left.insert(left.begin(), "other.noi");
    EXPECT_EQ(files(), left);
}

INSTANTIATE_TEST_SUITE_P(CutReads, FailedRead, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "two names, written in place" : "one name, replaced");
                         });

// Another program that maps the file keeps it from being emptied; the run
// says so in the system's words, and the old definitions stay.
#ifdef SYMDEF_HOLD_OPEN
TEST_F(WrittenInPlace, KeepsAFileWithTwoNamesThatAnotherProgramMaps)
{
    const std::string old = long_old_file();
    write_file(dir / "prog.lst", listing_of(1));
    write_file(dir / "prog.noi", old);
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    Started holder;
    ASSERT_TRUE(hold_open(dir, "prog.noi", "rwdm", holder)) << "the helper never mapped it";
    Outcome r = run({"prog"});
    let_go(dir, holder);
    EXPECT_EQ(r.status, 1);
    // Wine's text for ERROR_USER_MAPPED_FILE, not the C runtime's EINVAL.
    EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': File has a user-mapped section\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), old));
    EXPECT_EQ(files(), (std::vector<std::string>{"other.noi", "prog.lst", "prog.noi"}));
}
#endif

// Whether the write that fails is the conversion's or the last flush, a
// Windows run gives the system's reason (Wine's ERROR_NOT_READY for EIO),
// not the C runtime's EINVAL. Only writes to the file itself fail: Wine
// talks to its server through other writes.
#ifdef SYMDEF_LAUNCHER
struct FailingWrite {
    const char* name;
    int symbols;
};

const FailingWrite failing_writes[] = {
    {"the last flush", 1},
    {"a write of the conversion", 20000},
};

class FailedWrite : public Symdef, public ::testing::WithParamInterface<FailingWrite> {};

TEST_P(FailedWrite, SaysWhatTheSystemSaysWhenAWriteFails)
{
    if (!shell("command -v strace >/dev/null"))
        GTEST_SKIP() << "needs strace (Debian package strace)";
    const FailingWrite& c = GetParam();
    write_file(dir / "prog.lst", listing_of(c.symbols));
    write_file(dir / "prog.noi", long_old_file());
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    RunOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", (dir / "prog.noi").string(),
                       "-e", "trace=write,pwrite64", "-e", "inject=write,pwrite64:error=EIO"};
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': Not ready\n");
    EXPECT_EQ(read_file(dir / "prog.noi"), "");
}

INSTANTIATE_TEST_SUITE_P(Writes, FailedWrite, ::testing::ValuesIn(failing_writes),
                         row_name<FailingWrite>);
#endif

// Ended by a signal part way, even one that nothing can catch, the run
// leaves a prefix of the new definitions; a reader during the run sees the
// same. Wine turns SIGINT into Ctrl-C for a Windows program, which then ends
// with the status of an interrupted Windows program.
class EndedBySignal : public Symdef, public ::testing::WithParamInterface<int> {};

TEST_P(EndedBySignal, LeavesAPrefixInPlaceWhenASignalEndsTheRun)
{
    const std::string old = long_old_file();
    const int symbols = 20000;
    const std::string result = definitions_of(symbols);
    const int signal_number = GetParam();
    write_file(dir / "prog.noi", old);
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    ASSERT_EQ(mkfifo((dir / "prog.lst").c_str(), 0600), 0);
    // Opened for reading and writing, the FIFO holds the test at no open.
    int feed = open((dir / "prog.lst").c_str(), O_RDWR);
    ASSERT_GE(feed, 0);
    Started started = start_symdef(dir, {"prog"});
    std::string part = listing_of(symbols);
    part.resize(part.size() / 2);
    ASSERT_EQ(write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // Its first writes have reached the file, and the run waits for more.
    std::string seen;
    for (int tries = 0; tries < 1000 && (seen = read_file(dir / "other.noi")).size() < 32768;
         ++tries)
        usleep(10000);
    EXPECT_TRUE(is_prefix(seen, result));
    kill(started.child, signal_number);
    Outcome r = wait_symdef(started);
    close(feed);
    if (windows_program) {
        EXPECT_EQ(r.status, 0xC000013A & 0xFF);
    } else {
        EXPECT_EQ(r.signal, signal_number);
    }
    std::string now = read_file(dir / "other.noi");
    EXPECT_GE(now.size(), 32768u);
    EXPECT_TRUE(is_prefix(now, result));
}

// SIGKILL, which nothing can catch, among them.
std::vector<int> ending_signals()
{
    return windows_program ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGKILL};
}

INSTANTIATE_TEST_SUITE_P(SignalsInPlace, EndedBySignal, ::testing::ValuesIn(ending_signals()),
                         [](const auto& info) {
                             return "Signal" + std::to_string(info.param);
                         });

}  // namespace
