// The name changes while the run works: the result goes only where the name
// leads as it takes its place, and a file written in place is the one the
// name leads to as writing starts. Elsewhere the run looks again, or fails
// with the old files kept.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// The tests of this file that need no table.
class NameChanges : public Symdef {};

mode_t mode_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// prog.noi is a link to the file p in the same folder; while the conversion
// is held, `change` makes the name lead elsewhere. The files are named so
// that their temporary files show as prog.noi's.
struct NameChange {
    const char* name;
    void (*change)(const fs::path& dir);
    int status;
    std::string message;
    const char* holds_the_result;  // the file the name leads to, or null
    std::vector<std::string> files_after;
};

void PrintTo(const NameChange& c, std::ostream* os)
{
    *os << c.name;
}

void relink(const fs::path& dir, const char* to)
{
    fs::remove(dir / "prog.noi");
    fs::create_symlink(to, dir / "prog.noi");
}

const std::string led_elsewhere =
    "symdef: cannot replace 'prog.noi': it led elsewhere while symdef wrote it\n";

const NameChange name_changes[] = {
    {"ItsFileRenamedAndLedToAgain",
     [](const fs::path& dir) {
         fs::rename(dir / "p", dir / "pr");
         relink(dir, "pr");
     },
     0, "", "pr", {"pr", "pro", "prog.lst", "prog.noi"}},
    {"LedToAnotherFileWithOneName", [](const fs::path& dir) { relink(dir, "pro"); }, 0, "", "pro",
     {"p", "pro", "prog.lst", "prog.noi"}},
    {"LedToNoFileYet", [](const fs::path& dir) { relink(dir, "pr"); }, 0, "", "pr",
     {"p", "pr", "pro", "prog.lst", "prog.noi"}},
    {"LedToAnotherFileWithTwoNames",
     [](const fs::path& dir) {
         fs::create_hard_link(dir / "pro", dir / "other");
         relink(dir, "pro");
     },
     1, led_elsewhere, nullptr, {"other", "p", "pro", "prog.lst", "prog.noi"}},
};

class NameChanged : public Symdef, public ::testing::WithParamInterface<NameChange> {};

TEST_P(NameChanged, ReplacesOnlyWhereTheNameLeadsAsTheResultTakesItsPlace)
{
    const NameChange& c = GetParam();
    if (windows_program)
        GTEST_SKIP() << "Windows replaces the file at the final path that the look found";
    write_old_definitions(dir / "p");
    fs::permissions(dir / "p", fs::perms(0640));
    write_old_definitions(dir / "pro");
    fs::permissions(dir / "pro", fs::perms(0600));
    fs::create_symlink("p", dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, 0, [&](const fs::path&, pid_t) { c.change(dir); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(fs::is_symlink(dir / "prog.noi"));
    // Nothing is made where the name no longer leads, and nothing is left.
    EXPECT_EQ(files(), c.files_after);
    for (const char* file : {"p", "pro"}) {
        if (!c.holds_the_result || std::string(file) != c.holds_the_result) {
            if (fs::exists(dir / file))
                expect_old_definitions(dir / file);
        }
    }
    if (c.holds_the_result) {
        const fs::path result = dir / c.holds_the_result;
        EXPECT_TRUE(same_bytes(read_file(result), definitions_as_fed()));
        // The rights of the file it replaced; p's for a file not there yet.
        EXPECT_EQ(mode_of(result), std::string(c.holds_the_result) == "pro" ? 0600u : 0640u);
    }
}

// Led to the listing once the look is done, the name would have the result
// replace the listing itself.
TEST_F(NameChanges, NeverReplacesTheListingThatTheNameCameToLeadTo)
{
    listing_and_old_definitions("p");
    fs::create_symlink("p", dir / "prog.noi");
    Outcome r;
    std::string why;
    Stop stop = once_the_look_is_done([&] { relink(dir, "prog.lst"); }, 1);
    if (!run_symdef_stopped_at(dir, {"prog"}, {stop}, r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, led_elsewhere);
    EXPECT_EQ(read_file(dir / "prog.lst"), one_symbol);
    expect_old_definitions(dir / "p");
    EXPECT_EQ(files(), (std::vector<std::string>{"p", "prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(Changes, NameChanged, ::testing::ValuesIn(name_changes),
                         [](const ::testing::TestParamInfo<NameChange>& info) {
                             return std::string(info.param.name);
                         });

// A file with two names is written in place; its name removed, or another
// file renamed over it, just before writing starts, the run looks again and
// replaces what the name then leads to. Without /proc the file is opened by
// its entry, which then fails; with it, by what the look found, and the
// name is checked once more.
struct InPlaceChange {
    const char* name;
    bool without_proc;
    bool another_file_renamed_over;  // or else the name removed
};

void PrintTo(const InPlaceChange& c, std::ostream* os)
{
    *os << c.name;
}

const InPlaceChange in_place_changes[] = {
    {"NameRemoved", false, false},
    {"AnotherFileRenamedOver", false, true},
    {"NameRemovedWithoutProc", true, false},
    {"AnotherFileRenamedOverWithoutProc", true, true},
};

class InPlaceNameChanged : public Symdef, public ::testing::WithParamInterface<InPlaceChange> {};

TEST_P(InPlaceNameChanged, LooksAgainWhereTheNameChangedAsWritingStarts)
{
    const InPlaceChange& c = GetParam();
    if (c.without_proc && why_mounts_cannot_be_made())
        GTEST_SKIP() << why_mounts_cannot_be_made();
#if defined(__SANITIZE_ADDRESS__)
    if (c.without_proc)
        GTEST_SKIP() << "the sanitizers' runtime needs /proc";
#endif
    listing_and_old_definitions();
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    write_file(dir / "saved", "SAVED\r\n");
    RunOptions options;
    if (c.without_proc)
        options.wrapper = {"unshare", "--mount", "sh", "-c", "umount -l /proc && exec \"$@\"", "sh"};
    if (c.without_proc && portable_calls)
        GTEST_SKIP() << "the portable calls never name a file through /proc";
    auto change = [&] {
        if (c.another_file_renamed_over)
            fs::rename(dir / "saved", dir / "prog.noi");
        else
            fs::remove(dir / "prog.noi");
    };
    // Without /proc, once access() found the descriptors' names missing,
    // just before the entry is opened; with /proc, once the look is done,
    // just before the file found is opened and the name checked once more.
    Stop stop = c.without_proc ? Stop{"access", change} : once_the_look_is_done(change);
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {"prog"}, {stop}, r, why, options))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    expect_old_definitions(dir / "other.noi");
    std::vector<std::string> left = {"other.noi", "prog.lst", "prog.noi"};
    if (!c.another_file_renamed_over)
        left.push_back("saved");
    EXPECT_EQ(files(), left);
}

INSTANTIATE_TEST_SUITE_P(Changes, InPlaceNameChanged, ::testing::ValuesIn(in_place_changes),
                         [](const ::testing::TestParamInfo<InPlaceChange>& info) {
                             return std::string(info.param.name);
                         });

// A file with two names is swapped for a link to it just as writing it in
// place starts: the open that does not follow the link looks again, and the
// file is written through the link.
TEST_F(NameChanges, WritesInPlaceThroughALinkThatTookTheNameAsWritingStarts)
{
    listing_and_old_definitions();
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    fs::create_directory(dir / "sub");
    Stop stop = once_the_look_is_done([&] {
        fs::rename(dir / "prog.noi", dir / "sub/real.noi");
        fs::create_symlink("sub/real.noi", dir / "prog.noi");
    });
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {"prog"}, {stop}, r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "other.noi"), its_definition);
}

// The listing takes the name of a file with two names just as writing it in
// place starts: the file opened is checked before anything is emptied, so
// the listing stays whole, and the run, looking again, refuses it.
TEST_F(NameChanges, NeverEmptiesAListingThatTookTheNameAsWritingStarts)
{
    listing_and_old_definitions();
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    Stop stop = once_the_look_is_done([&] {
        fs::remove(dir / "prog.noi");
        fs::create_hard_link(dir / "prog.lst", dir / "prog.noi");
    });
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {"prog"}, {stop}, r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': it is the listing itself\n");
    EXPECT_EQ(read_file(dir / "prog.lst"), one_symbol);
    expect_old_definitions(dir / "other.noi");
}

// Races that fall between two calls of one look, where a look cannot open
// what it looks at without looking first (the portable calls): the look
// takes the name as it is after the change, never the change for a reason
// to fail. Linux's calls open first and leave no such moment.
struct LookRace {
    const char* name;
    bool needs_root;
    void (*set_up)(const fs::path& dir);
    std::vector<std::string> moment;  // what the traced newfstatat after which
                                      // the world changes shows
    void (*change)(const fs::path& dir);
    void (*change_back)(const fs::path& dir);  // or null: once the link's text is read
    int status;
    const char* message;
    const char* result;  // in dir, the file that holds the definitions, or null
    const char* kept;    // in dir, a file that keeps the old definitions, or null
};

const std::vector<std::string> is_a_folder = {"\"prog.noi\", {st_mode=S_IFDIR"};
const std::vector<std::string> is_a_link = {"\"prog.noi\", {st_mode=S_IFLNK"};
// Seen itself, not through a link.
const std::vector<std::string> is_an_entry_of_a_file = {"\"prog.noi\", {st_mode=S_IFREG",
                                                        "AT_SYMLINK_NOFOLLOW"};

void own_link_in_a_shared_folder(const fs::path& dir)
{
    fs::create_symlink("../mine.noi", dir / "shared/prog.noi");
}

const LookRace look_races[] = {
    // A folder at the name, replaced by a file once the look has seen it.
    {"a folder replaced by a file", false,
     [](const fs::path& dir) { fs::create_directory(dir / "prog.noi"); }, is_a_folder,
     [](const fs::path& dir) {
         fs::remove(dir / "prog.noi");
         write_old_definitions(dir / "prog.noi");
     },
     nullptr, 0, "", "prog.noi", nullptr},
    // The run's link, replaced by another name of the file it leads to
    // between the look at it and the reading of its text: the name gets the
    // definitions, whether the file is replaced or written in place.
    {"a link replaced by another name of its file", false,
     [](const fs::path& dir) {
         fs::create_directory(dir / "sub");
         write_old_definitions(dir / "sub/real.noi");
         fs::create_symlink("sub/real.noi", dir / "prog.noi");
     },
     is_a_link,
     [](const fs::path& dir) {
         fs::remove(dir / "prog.noi");
         fs::create_hard_link(dir / "sub/real.noi", dir / "prog.noi");
     },
     nullptr, 0, "", "prog.noi", nullptr},
    // A file with one name, put elsewhere and a link to it left at its name
    // once the look has seen the entry.
    {"a file swapped for a link to it", false,
     [](const fs::path& dir) {
         fs::create_directory(dir / "sub");
         write_old_definitions(dir / "prog.noi");
     },
     is_an_entry_of_a_file,
     [](const fs::path& dir) {
         fs::rename(dir / "prog.noi", dir / "sub/real.noi");
         fs::create_symlink("sub/real.noi", dir / "prog.noi");
     },
     nullptr, 0, "", "sub/real.noi", nullptr},
    // In a shared sticky folder, the run's own link to a new file is swapped
    // for another user's, to another place, just as the look has seen it,
    // and back once the text is read: the text and the owner that the rule
    // reads must be one link's.
    {"the run's link swapped for another user's and back", true,
     [](const fs::path& dir) {
         fs::create_directory(dir / "secret");
         set_mode(dir / "shared", 01777);
         own_link_in_a_shared_folder(dir);
     },
     is_a_link,
     [](const fs::path& dir) {
         fs::remove(dir / "shared/prog.noi");
         fs::create_symlink("../secret/new.noi", dir / "shared/prog.noi");
         EXPECT_EQ(lchown((dir / "shared/prog.noi").c_str(), nobody, 0), 0);
     },
     [](const fs::path& dir) {
         fs::remove(dir / "shared/prog.noi");
         own_link_in_a_shared_folder(dir);
     },
     0, "", "mine.noi", nullptr},
};

class LookRaced : public Symdef, public ::testing::WithParamInterface<LookRace> {};

TEST_P(LookRaced, TakesTheNameAsItIsAfterAChangeBetweenTwoCallsOfALook)
{
    const LookRace& c = GetParam();
    if (c.needs_root && !is_root())
        GTEST_SKIP() << "needs root, for a link of another user";
    const bool shared = c.needs_root;
    const fs::path base = shared ? dir / "shared" : dir;
    const std::string base_name = shared ? "shared/prog" : "prog";
    auto set_up = [&] {
        clear();
        if (shared)
            fs::create_directory(dir / "shared");
        write_file(base / "prog.lst", one_symbol);
        c.set_up(dir);
    };
    set_up();
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    int nth = nth_call_matching(dir, {base_name}, "newfstatat", c.moment);
    if (nth == 0)
        GTEST_SKIP() << "the look opens the name before it looks at what it is (Linux's O_PATH): "
                        "no moment falls between the two";
    set_up();
    std::vector<Stop> stops = {Stop{"newfstatat", [&] { c.change(dir); }, nth}};
    if (c.change_back)
        stops.push_back(Stop{"readlinkat", [&] { c.change_back(dir); }});
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {base_name}, stops, r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    if (c.result) {
        EXPECT_EQ(read_file(dir / c.result), its_definition);
    }
    if (c.kept) {
        expect_old_definitions(dir / c.kept);
    }
    EXPECT_FALSE(fs::exists(dir / "secret/new.noi"));
}

INSTANTIATE_TEST_SUITE_P(Races, LookRaced, ::testing::ValuesIn(look_races), row_name<LookRace>);

// The last whole result wins: a file that took the name during the run is
// replaced by the run's result.
TEST_F(NameChanges, ReplacesWhateverTookTheNameDuringTheRun)
{
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, 0, [&](const fs::path&, pid_t) {
        write_file(dir / "another", "DEF ANOTHER 2\r\n");
        fs::rename(dir / "another", dir / "prog.noi");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), definitions_as_fed()));
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// Between the look at the name and its open, the file is swapped for a FIFO
// that no one reads yet: the look opens what it saw or looks again, so the
// run waits for a reader as a redirection would, rather than take the FIFO
// for reading, which ends the run by SIGPIPE once the look lets it go.
TEST_F(NameChanges, WaitsForTheReaderOfAFifoThatTookTheNameAsTheLookOpenedIt)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix FIFO to a Windows program as it likes";
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    listing_and_old_definitions();
    const std::vector<std::string> stat_of_the_file = {"AT_FDCWD, \"prog.noi\", {st_mode=S_IFREG"};
    int nth = nth_call_matching(dir, {"prog"}, "newfstatat", stat_of_the_file);
    if (nth == 0)
        GTEST_SKIP() << "the look opens the name before it looks at what it is (Linux's O_PATH): "
                        "no moment falls between the two";
    clear();
    listing_and_old_definitions();
    std::string fed;
    std::thread reader;
    auto change = [&] {
        fs::remove(dir / "prog.noi");
        EXPECT_EQ(mkfifo((dir / "prog.noi").c_str(), 0600), 0);
        reader = std::thread([&] {
            pid_t run = symdef_working_in(dir);
            if (run != 0 && waits_in_an_open(run))
                fed = read_to_the_end(open((dir / "prog.noi").c_str(), O_RDONLY));
        });
    };
    Outcome r;
    std::string why;
    bool ran = run_symdef_stopped_at(dir, {"prog"}, {Stop{"newfstatat", change, nth}}, r, why);
    if (reader.joinable())
        reader.join();
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fed, its_definition);
}

// A FIFO that no one reads takes the name while the definitions are
// written: the check before the result takes its place looks at it without
// waiting for a reader, and the result takes the name.
TEST_F(NameChanges, ReplacesAFifoThatTookTheNameWithoutWaitingForAReader)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix FIFO to a Windows program as it likes";
    write_old_definitions(dir / "prog.noi");
    RunOptions options;
    options.alarm_seconds = 10;
    Outcome r = hold_mid_conversion(dir, 0, [&](const fs::path&, pid_t) {
        fs::remove(dir / "prog.noi");
        EXPECT_EQ(mkfifo((dir / "prog.noi").c_str(), 0600), 0);
    }, options);
    EXPECT_EQ(r.signal, 0) << "the run waited for a reader";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_regular_file(dir / "prog.noi"));
    EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), definitions_as_fed()));
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// A socket takes the name while the definitions are written: it cannot be
// opened, but the result takes its place all the same.
TEST_F(NameChanges, ReplacesASocketThatTookTheName)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix socket to a Windows program as it likes";
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, 0, [&](const fs::path&, pid_t) {
        fs::remove(dir / "prog.noi");
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (dir / "prog.noi").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(listener);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_regular_file(dir / "prog.noi"));
    EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), definitions_as_fed()));
}

// The folder is opened once: renamed, or swapped for a link to another, it
// still receives the result, and no temporary file is left in either.
class FolderChanged : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderChanged, KeepsToTheFolderFoundAtTheStart)
{
    if (windows_program)
        GTEST_SKIP() << "Windows names the folder by its path";
    const bool swapped_for_a_link = GetParam();
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "elsewhere");
    write_old_definitions(dir / "out/prog.noi");
    Outcome r = hold_mid_conversion(
        dir, 0,
        [&](const fs::path&, pid_t) {
            fs::rename(dir / "out", dir / "out.old");
            if (swapped_for_a_link)
                fs::create_directory_symlink("elsewhere", dir / "out");
        },
        {}, "out/prog");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(dir / "out.old/prog.noi"), definitions_as_fed()));
    std::vector<std::string> expected = {"elsewhere", "out.old", "out.old/prog.lst",
                                         "out.old/prog.noi"};
    if (swapped_for_a_link)
        expected.insert(expected.begin() + 1, "out");
    EXPECT_EQ(files(), expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, FolderChanged, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "swapped for a link" : "renamed");
                         });

// A user swaps prog.noi's link for one to a root-only file once a root run
// has found the user's file: the result goes where the name now leads, as
// a redirection's would, and the root-only file keeps its owner and mode;
// the user's file, which the name no longer leads to, is left alone.
TEST_F(NameChanges, ReplacesWhatTheNameLeadsToWhenTheLinkIsSwapped)
{
    if (!is_root())
        GTEST_SKIP() << "needs root, for files of two users";
    fs::create_directory(dir / "secret");
    set_mode(dir / "secret", 0700);
    write_old_definitions(dir / "secret/root.noi");
    set_mode(dir / "secret/root.noi", 0600);
    fs::create_directory(dir / "user");
    write_file(dir / "user/prog.lst", one_symbol);
    write_old_definitions(dir / "user/mine.noi");
    set_mode(dir / "user/mine.noi", 0644);
    fs::create_symlink("mine.noi", dir / "user/prog.noi");
    for (const fs::path& path : {dir / "user", dir / "user/mine.noi"})
        ASSERT_EQ(lchown(path.c_str(), nobody, nogroup), 0);
    ino_t mine_inode = inode_of(dir / "user/mine.noi");
    Outcome r;
    std::string why;
    bool ran = run_symdef_stopped_at(
        dir, {"user/prog"}, locating,
        [&] {
            fs::create_symlink("../secret/root.noi", dir / "user/swap");
            fs::rename(dir / "user/swap", dir / "user/prog.noi");
        },
        r, why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "secret/root.noi"), its_definition);
    expect_owner_and_mode(dir / "secret/root.noi", 0, 0600);
    expect_old_definitions(dir / "user/mine.noi");
    EXPECT_EQ(inode_of(dir / "user/mine.noi"), mine_inode);
    expect_owner_and_mode(dir / "user/mine.noi", nobody, 0644);
}

// Another run's result takes the name once this run has found the file
// there: that file has no name left, and this run's result still takes the
// name.
TEST_F(NameChanges, SucceedsWhenAnotherRunReplacesTheFileItFound)
{
    listing_and_old_definitions();
    Outcome r;
    std::string why;
    bool ran = run_symdef_stopped_at(
        dir, {"prog"}, {once_the_entry_is_found([&] {
            write_file(dir / "another", "DEF ANOTHER 2\r\n");
            fs::rename(dir / "another", dir / "prog.noi");
        })},
        r, why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// A file with two names is written in place, by its name opened again: a
// name removed meanwhile is made anew, and a name that now leads to the
// listing is refused.
struct ChangeBeforeWritingInPlace {
    const char* name;
    void (*change)(const fs::path& dir);
    int status;
    std::string message;
    std::string definitions;  // in prog.noi afterwards
};

std::vector<ChangeBeforeWritingInPlace> changes_before_writing_in_place()
{
    return {
        {"the name removed", [](const fs::path& dir) { fs::remove(dir / "prog.noi"); }, 0, "",
         its_definition},
        {"the name now the listing's",
         [](const fs::path& dir) {
             fs::remove(dir / "prog.noi");
             fs::create_hard_link(dir / "prog.lst", dir / "prog.noi");
         },
         1, "symdef: cannot replace 'prog.noi': it is the listing itself\n", one_symbol},
    };
}

class ChangedInPlace : public Symdef,
                       public ::testing::WithParamInterface<ChangeBeforeWritingInPlace> {};

TEST_P(ChangedInPlace, WritesInPlaceOnlyTheFileItFound)
{
    const ChangeBeforeWritingInPlace& c = GetParam();
    listing_and_old_definitions();
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {"prog"}, {once_the_entry_is_found([&] { c.change(dir); })}, r,
                               why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(read_file(dir / "prog.lst"), one_symbol);
    EXPECT_EQ(read_file(dir / "prog.noi"), c.definitions);
    expect_old_definitions(dir / "other.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"other.noi", "prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedInPlace, ::testing::ValuesIn(changes_before_writing_in_place()),
                         row_name<ChangeBeforeWritingInPlace>);

// The result goes where the name leads, not where the file found has gone:
// a file renamed or moved away once it was found keeps its old contents,
// and whatever took the name is replaced.
struct MovedAway {
    const char* name;
    bool held_at_the_entry;  // or else once the file is found
    bool two_names;       // the file has the second name other.noi
    const char* moved_to;
    bool editor_writes_anew;  // a new prog.noi is written once the old one moved
};

const MovedAway moves_away[] = {
    {"renamed to a backup, and written anew", false, false, "prog.noi~", true},
    {"moved into another folder", false, false, "archive/prog.noi", false},
    {"with two names, renamed to a backup, and written anew, once its entry was found", true,
     true, "prog.noi~", true},
};

class MovedFile : public Symdef, public ::testing::WithParamInterface<MovedAway> {};

TEST_P(MovedFile, ReplacesWhatTheNameLeadsToWhenTheFileMovesAway)
{
    const MovedAway& c = GetParam();
    listing_and_old_definitions();
    fs::create_directory(dir / "archive");
    if (c.two_names)
        fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    Outcome r;
    std::string why;
    auto move = [&] {
        fs::rename(dir / "prog.noi", dir / c.moved_to);
        if (c.editor_writes_anew)
            write_file(dir / "prog.noi", "EDITOR\n");
    };
    Stop held = c.held_at_the_entry ? once_the_entry_is_found(move) : once_the_file_is_found(move);
    bool ran = run_symdef_stopped_at(dir, {"prog"}, {held}, r, why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    expect_old_definitions(dir / c.moved_to);
    if (c.two_names)
        expect_old_definitions(dir / "other.noi");
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedFile, ::testing::ValuesIn(moves_away), row_name<MovedAway>);

// Once the name that the file was found by is removed, /proc names it
// "prog.noi (deleted)", a name that anyone who may write in the folder can
// give another file. That file is not taken for the one found.
class RemovedName : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovedName, NeverTakesAFileNamedLikeTheRemovedOneForIt)
{
    const fs::path decoy = dir / "prog.noi (deleted)";
    const bool with_decoy = GetParam();
    listing_and_old_definitions();
    Outcome r;
    std::string why;
    bool ran = run_symdef_stopped_at(dir, {"prog"}, {once_the_file_is_found([&] {
                                         fs::create_hard_link(dir / "prog.noi", dir / "kept.noi");
                                         fs::remove(dir / "prog.noi");
                                         if (with_decoy)
                                             write_old_definitions(decoy);
                                     })},
                                     r, why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (with_decoy)
        expect_old_definitions(decoy);
    expect_old_definitions(dir / "kept.noi");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    std::vector<std::string> expected = {"kept.noi", "prog.lst", "prog.noi"};
    if (with_decoy)
        expected.push_back("prog.noi (deleted)");
    EXPECT_EQ(files(), expected);
}

INSTANTIATE_TEST_SUITE_P(Decoys, RemovedName, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "another file has that name" : "no file has that name");
                         });

// Where the name leads elsewhere at every look (other runs replacing the
// file all the while), the run gives up with a message that says so.
TEST_F(NameChanges, SaysSoWhenTheFileKeepsChanging)
{
    if (portable_calls)
        GTEST_SKIP() << "the portable calls make no openat2 call to fail";
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    listing_and_old_definitions();
    // Every second resolution of the name, the one that checks it once the
    // file is found, finds nothing there.
    const fs::path trace = dir.string() + ".openat2";
    RunOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=openat2",
                       "-e", "inject=openat2:error=ENOENT:when=2+2",
                       "-E", "ASAN_OPTIONS=detect_leaks=0"};
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_NE(read_file(trace).find("(INJECTED)"), std::string::npos);
    fs::remove(trace);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "symdef: cannot replace 'prog.noi': it kept changing while symdef looked at it\n");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// Runs at once on the same base all succeed and leave one whole result,
// while a reader only ever sees a whole file. Many runs at once on an old
// file keep it held for long enough that, where Windows has no POSIX
// renames, the old file steps aside, one run at a time.
struct RunsAtOnceRow {
    const char* name;
    bool existing;
    int runs;
};

class RunsAtOnce : public Symdef, public ::testing::WithParamInterface<RunsAtOnceRow> {};

TEST_P(RunsAtOnce, RunsAtOnceAllSucceedAndReadersSeeWholeFiles)
{
    std::string definitions;
    std::string listing;
    for (int i = 0; i < 50000; ++i) {
        std::string n = std::to_string(i);
        listing += "S" + n + " DATA " + n + "H\n";
        definitions += "DEF S" + n + " " + n + "H\r\n";
    }
    write_file(dir / "prog.lst", listing);
    const bool existing = GetParam().existing;
    int reads = 0;
    for (int round = 0; round < 4; ++round) {
        fs::remove(dir / "prog.noi");
        if (existing)
            write_old_definitions(dir / "prog.noi");
        std::vector<Started> runs;
        for (int i = 0; i < GetParam().runs; ++i)
            runs.push_back(start_symdef(dir, {"prog"}));
        for (const Started& started : runs) {
            for (;;) {
                siginfo_t ended{};
                waitid(P_PID, static_cast<id_t>(started.child), &ended,
                       WEXITED | WNOHANG | WNOWAIT);
                if (ended.si_pid != 0)
                    break;
                int fd = open((dir / "prog.noi").c_str(), O_RDONLY);
                if (fd < 0) {
                    ASSERT_FALSE(existing) << "the name was missing";
                    continue;
                }
                std::string seen = read_file("/proc/self/fd/" + std::to_string(fd));
                close(fd);
                ++reads;
                ASSERT_TRUE(seen == definitions || (existing && seen == old_definitions))
                    << "a reader saw " << seen.size() << " bytes";
            }
            Outcome r = wait_symdef(started);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        }
        EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), definitions));
        EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
    }
    EXPECT_GT(reads, 0);
}

const RunsAtOnceRow runs_at_once_rows[] = {
    {"a new file", false, 8},
    {"an existing file", true, 8},
    {"an existing file, by many runs", true, 48},
};

INSTANTIATE_TEST_SUITE_P(Concurrent, RunsAtOnce, ::testing::ValuesIn(runs_at_once_rows),
                         row_name<RunsAtOnceRow>);

}  // namespace
