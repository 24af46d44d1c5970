// The name changes while the run works: the result goes only where the name
// leads as it takes its place, and a file written in place is the one the
// name leads to as writing starts. Elsewhere the run looks again, or fails
// with the old files kept.
#include "run_symdef.h"

#include <sys/stat.h>

#include <ostream>
#include <vector>

namespace {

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
TEST_F(Symdef, NeverReplacesTheListingThatTheNameCameToLeadTo)
{
    listing_and_old_definitions("p");
    fs::create_symlink("p", dir / "prog.noi");
    Outcome r;
    std::string why;
    // Once the name was resolved the second time, when the look is done.
    Stop stop{"openat2", [&] { relink(dir, "prog.lst"); }, 2};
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
    // strace stops the run once the call is made: without /proc, once
    // access() found the descriptors' names missing, just before the entry
    // is opened; with /proc, once the name was resolved a second time, just
    // before the file found is opened and the name checked once more.
    Stop stop{c.without_proc ? "access" : "openat2",
              [&] {
                  if (c.another_file_renamed_over)
                      fs::rename(dir / "saved", dir / "prog.noi");
                  else
                      fs::remove(dir / "prog.noi");
              },
              c.without_proc ? 1 : 2};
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

}  // namespace
