// How the definition file is replaced: whole, by a temporary file renamed
// over it, or in place where replacing cannot give the same file; what is
// left after each failure; and readers of the old file.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The tests of this file that need no table.
class Replacing : public Symdef {};

// Replaced whole or written in place (a file with two names), the old file
// is kept as it was when the listing fails at its first read: a link to
// /proc/self/mem, whose first bytes cannot be read, opens and then fails,
// for a Windows program under Wine too.
class UnreadableListing : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(UnreadableListing, KeepsTheOldDefinitionsWhenTheListingFailsToRead)
{
    const bool two_names = GetParam();
    fs::create_symlink("/proc/self/mem", dir / "prog.lst");
    write_old_definitions(dir / "prog.noi");
    std::vector<std::string> expected = {"prog.lst", "prog.noi"};
    if (two_names) {
        fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
        expected.insert(expected.begin(), "other.noi");
    }
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot read 'prog.lst': " + unreadable_listing + "\n");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), expected);
}

INSTANTIATE_TEST_SUITE_P(ListingNames, UnreadableListing, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "two names" : "one name");
                         });

// Files of two file systems may have the same inode number: only the device
// and the inode together say that the definition file is the listing.
TEST_F(Replacing, TellsFilesOfTwoFileSystemsApart)
{
    if (const char* why = why_mounts_cannot_be_made())
        GTEST_SKIP() << why;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    // Each new tmpfs numbers its files from the same start, so the first file
    // made in each has the same inode number.
    const std::string script =
        "mount -t tmpfs none a && mount -t tmpfs none b && "
        "printf 'START CODE 100H\\n' >a/prog.lst && : >b/other.noi && "
        "ln -s ../b/other.noi a/prog.noi && "
        "[ \"$(stat -c %d:%i a/prog.lst)\" != \"$(stat -c %d:%i b/other.noi)\" ] && "
        "[ \"$(stat -c %i a/prog.lst)\" = \"$(stat -c %i b/other.noi)\" ] || exit 125; "
        "\"$@\" && cat b/other.noi";
    RunOptions options;
    options.wrapper = {"unshare", "--mount", "sh", "-c", script, "sh"};
    Outcome r = run_symdef(dir, {"a/prog"}, options);
    if (r.status == 125)
        GTEST_SKIP() << "two new tmpfs mounts did not give their first files the same inode number";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, its_definition);
}

// The rename fails with the system's reason (on Windows, here Wine's), and
// the new file is removed: a failure never leaves the definitions elsewhere.
class FailedRename : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedRename, ReportsARenameThatFailsAndRemovesItsFile)
{
    const bool existing = GetParam();
    if (existing)
        write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, 0, [&](const fs::path&, pid_t) {
        fs::remove(dir / "prog.noi");
        fs::create_directory(dir / "prog.noi");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("symdef: ") + (existing ? "cannot replace" : "cannot create") +
                         " 'prog.noi': " +
                         (windows_program ? "Access denied\n" : "Is a directory\n"));
    EXPECT_TRUE(fs::is_directory(dir / "prog.noi"));
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(Renames, FailedRename, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "an existing file" : "a new file");
                         });

#ifdef SYMDEF_FIXED_SEED
// The environment that holds symdef's clock still, so that each run draws
// the same temporary names. The sanitizer build wants its own library
// first; this one adds no code it checks.
const std::vector<std::string> clock_held_still = {
    "LD_PRELOAD=" SYMDEF_FIXED_SEED, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};

// The temporary name that a run with the clock held still draws first,
// learnt from a run held mid-conversion; the folder then holds prog.lst
// with one symbol and an old prog.noi again.
std::string name_drawn_first(const fs::path& dir)
{
    RunOptions options;
    options.environment = clock_held_still;
    write_old_definitions(dir / "prog.noi");
    std::string drawn;
    Outcome first = hold_mid_conversion(
        dir, 0, [&](const fs::path& temporary, pid_t) { drawn = temporary.filename().string(); },
        options);
    EXPECT_EQ(first.status, 0) << first.err;
    fs::remove(dir / "prog.lst");
    write_file(dir / "prog.lst", one_symbol);
    write_old_definitions(dir / "prog.noi");
    return drawn;
}
#endif

// A name already taken is not the run's to use: it draws another.
TEST_F(Replacing, DrawsAnotherTemporaryNameWhereOneIsTaken)
{
#ifndef SYMDEF_FIXED_SEED
    GTEST_SKIP() << "the clock is held still by preloading, which Windows does not do";
#else
    std::string drawn = name_drawn_first(dir);
    ASSERT_FALSE(drawn.empty());
    write_file(dir / drawn, "taken");
    RunOptions options;
    options.environment = clock_held_still;
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(read_file(dir / drawn), "taken");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi", drawn}));
#endif
}

// A close of the new file that fails (a network file system reports a
// lost write there) is a failed write: the new file is removed and the old
// one kept.
TEST_F(Replacing, ReportsAFailedCloseOfTheNewFile)
{
#ifndef SYMDEF_FIXED_SEED
    GTEST_SKIP() << "the clock is held still by preloading, which Windows does not do";
#else
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    std::string drawn = name_drawn_first(dir);
    ASSERT_FALSE(drawn.empty());
    // The same name is drawn again; only the calls on that file are traced.
    // The clock is held still for symdef alone, not for strace.
    const fs::path trace = dir.string() + ".close-trace";
    RunOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-o", trace.string(), "-P", (dir / drawn).string(),
                       "-e", "trace=close", "-e", "inject=close:error=EIO"};
    for (const std::string& variable : clock_held_still)
        options.wrapper.insert(options.wrapper.end(), {"-E", variable});
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_NE(read_file(trace).find("(INJECTED)"), std::string::npos);
    fs::remove(trace);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': Input/output error\n");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
#endif
}

// A file server holds leases for its clients: a run that replaces the file
// by renaming must neither wait for a lease to be broken nor break it.
struct Lease {
    const char* name;
    int type;
};

const Lease leases[] = {
    {"a reader's lease", F_RDLCK},
    {"a writer's lease", F_WRLCK},
};

class Leased : public Symdef, public ::testing::WithParamInterface<Lease> {};

TEST_P(Leased, LeavesALeaseAlone)
{
    if (windows_program)
        GTEST_SKIP() << "leases are Linux's";
    const int lease = GetParam().type;
    if (portable_calls && lease == F_WRLCK)
        GTEST_SKIP() << "without O_PATH a look opens the file for reading, which breaks a "
                        "writer's lease";
    listing_and_old_definitions();
    int holder = open((dir / "prog.noi").c_str(), lease == F_RDLCK ? O_RDONLY : O_WRONLY);
    ASSERT_GE(holder, 0);
    // The lease holder is told of a break by SIGIO, which would end the test.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &before);
    if (fcntl(holder, F_SETLEASE, lease) != 0) {
        int reason = errno;
        close(holder);
        sigaction(SIGIO, &before, nullptr);
        GTEST_SKIP() << "the file system of " << dir << " grants no such lease: "
                     << std::strerror(reason);
    }
    RunOptions options;
    options.alarm_seconds = 10;  // far below the kernel's 45 s for breaking a lease
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(fcntl(holder, F_GETLEASE), lease) << "the lease was broken";
    fcntl(holder, F_SETLEASE, F_UNLCK);
    close(holder);
    sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
}

INSTANTIATE_TEST_SUITE_P(Leases, Leased, ::testing::ValuesIn(leases), row_name<Lease>);

// The name of a file with two names is removed while the run looks: no file
// is made at it by the open meant for the old one, and when the new file's
// write then fails, none is left there.
TEST_F(Replacing, LeavesNoFileWhereARemovedNameFailsToBeWritten)
{
    write_file(dir / "prog.lst", repeat(one_symbol, 1000));
    write_old_definitions(dir / "prog.noi");
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    RunOptions options;
    options.file_size_limit = 4096;
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {"prog"},
                               {once_the_entry_is_found([&] { fs::remove(dir / "prog.noi"); })}, r,
                               why, options))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': File too large\n");
    expect_old_definitions(dir / "other.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"other.noi", "prog.lst"}));
}

// A temporary file that was made, but whose open a security module or
// fanotify then refused, is removed, and the refusal is reported: it is no
// reason to write in place.
TEST_F(Replacing, ReportsATemporaryFileRefusedOnceMade)
{
    if (windows_program)
        GTEST_SKIP() << "fanotify answers only for Linux programs";
    listing_and_old_definitions();
    Outcome r;
    std::string why;
    bool ran = run_symdef_answering_opens(
        dir, {"prog"}, dir,
        [](const fs::path& opened) { return !is_temporary(opened.filename().string()); }, r, why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': Operation not permitted\n");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// A container is given a single file by mounting it on a name; no rename
// can replace it there, so it is written in place, and so it is once the
// host removed the file's source (saving a new one in its place, say),
// which leaves it no name. What the name holds is read in the namespace.
class MountedFile : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(MountedFile, WritesAFileMountedOnItsNameInPlace)
{
    if (portable_calls)
        GTEST_SKIP() << "a file mounted on its name is told by Linux's statx, which the portable "
                        "calls do without";
    if (const char* why = why_mounts_cannot_be_made())
        GTEST_SKIP() << why;
    const bool source_removed = GetParam();
    listing_and_old_definitions();
    write_file(dir / "given.noi", std::string(100, 'x'));
    const std::string script = std::string("mount --bind given.noi prog.noi && ") +
                               (source_removed ? "rm given.noi && " : "") +
                               "\"$@\"; status=$?; cat prog.noi >seen.noi; exit $status";
    RunOptions options;
    options.wrapper = {"unshare", "--mount", "sh", "-c", script, "sh"};
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "seen.noi"), its_definition);
    EXPECT_EQ(fs::exists(dir / "given.noi"), !source_removed);
    expect_old_definitions(dir / "prog.noi");
}

INSTANTIATE_TEST_SUITE_P(Sources, MountedFile, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "its source removed" : "its source kept");
                         });

// An old file longer than the result holds only the result afterwards,
// replaced whole or, where it has other names, written in place.
class LongerFile : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(LongerFile, LeavesOnlyTheNewDefinitionsInALongerFile)
{
    const bool two_names = GetParam();
    write_file(dir / "prog.lst", one_symbol);
    write_file(dir / "prog.noi", std::string(100000, 'x'));
    if (two_names)
        fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    EXPECT_EQ(run({"prog"}).status, 0);
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    if (two_names) {
        EXPECT_EQ(read_file(dir / "other.noi"), its_definition);
        EXPECT_TRUE(fs::equivalent(dir / "prog.noi", dir / "other.noi"));
    }
}

INSTANTIATE_TEST_SUITE_P(OldFiles, LongerFile, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "two names" : "one name");
                         });

// Conditions in which prog.noi cannot be replaced as usual; the folder holds
// prog.lst with one symbol and an old prog.noi of the runner's.
enum class Owner { runner, root, nobody, unmapped };
const uid_t unmapped_user = 4321;

// What a row needs that not every runner has.
enum Needs : unsigned {
    root = 1,             // files of two users
    chattr = 2,           // a file system with file attributes, and the right to set them
    user_namespaces = 4,  // unshare --user
    kernel_settings = 8,  // the right to change fs.protected_*
    setpriv = 16,         // the right to drop a capability
    linux_calls = 32,     // Linux's statx, and the guards of its sticky folders
};

struct Condition {
    const char* name;
    unsigned needs;  // of Needs
    Outcome (*run)(const fs::path& dir);
    int status;
    std::string message;
    bool converted;   // prog.noi holds the definitions, or else the old ones
    bool same_inode;  // written in place, or left as it was
    Owner owner;      // of prog.noi afterwards
    Owner group;      // its group afterwards, by the same numbers
    unsigned mode;    // of prog.noi afterwards
};

std::ostream& operator<<(std::ostream& out, const Condition& condition)
{
    return out << condition.name;
}

RunOptions as_nobody()
{
    RunOptions options;
    options.unprivileged = true;
    return options;
}

// Root without CAP_FOWNER, on another user's file in a folder of a third
// user's that anyone may write in, with fs.protected_regular set so.
Outcome run_without_cap_fowner(const fs::path& dir, const char* protected_regular)
{
    EXPECT_EQ(chown(dir.c_str(), nobody, nogroup), 0);
    set_mode(dir, 01777);
    EXPECT_EQ(chown((dir / "prog.noi").c_str(), unmapped_user, unmapped_user), 0);
    set_mode(dir / "prog.noi", 0666);
    RunOptions options;
    options.wrapper = {"setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"};
    KernelSetting regular("protected_regular", protected_regular);
    EXPECT_TRUE(regular.set());
    return run_symdef(dir, {"prog"}, options);
}

const Condition conditions[] = {
    {"StickyFolder", root,
     [](const fs::path& dir) {
         set_mode(dir, 01777);
         set_mode(dir / "prog.noi", 0666);
         return run_symdef(dir, {"prog"}, as_nobody());
     },
     0, "", true, true, Owner::root, Owner::root, 0666},
    {"FileOfAnotherUser", root,
     [](const fs::path& dir) {
         set_mode(dir, 0777);
         set_mode(dir / "prog.noi", 0644);
         return run_symdef(dir, {"prog"}, as_nobody());
     },
     1, "symdef: cannot replace 'prog.noi': Permission denied\n", false, true, Owner::root,
     Owner::root, 0644},
    // The run's user may write in the folder, but not the file.
    {"ReadOnlyFileOfTheRunner", root,
     [](const fs::path& dir) {
         EXPECT_EQ(chown(dir.c_str(), nobody, nogroup), 0);
         EXPECT_EQ(chown((dir / "prog.noi").c_str(), nobody, nogroup), 0);
         set_mode(dir / "prog.noi", 0444);
         return run_symdef(dir, {"prog"}, as_nobody());
     },
     1, "symdef: cannot replace 'prog.noi': Permission denied\n", false, true, Owner::nobody,
     Owner::nobody, 0444},
    {"RootRunOnAUsersFile", root,
     [](const fs::path& dir) {
         EXPECT_EQ(chown((dir / "prog.noi").c_str(), nobody, unmapped_user), 0);
         set_mode(dir / "prog.noi", 0640);
         return run_symdef(dir, {"prog"});
     },
     0, "", true, false, Owner::nobody, Owner::unmapped, 0640},
    // Owner and group are given even where the owner is the runner's own.
    {"RootsOwnFileOfAnotherGroup", root,
     [](const fs::path& dir) {
         EXPECT_EQ(chown((dir / "prog.noi").c_str(), 0, unmapped_group), 0);
         return run_symdef(dir, {"prog"});
     },
     0, "", true, false, Owner::root, Owner::unmapped, 0640},
    // Only looked at, a file that its owner may write but not read is
    // replaced whole, and keeps its mode.
    {"WriteOnlyFile", root,
     [](const fs::path& dir) {
         EXPECT_EQ(chown(dir.c_str(), nobody, nogroup), 0);
         EXPECT_EQ(chown((dir / "prog.noi").c_str(), nobody, nogroup), 0);
         set_mode(dir / "prog.noi", 0200);
         return run_symdef(dir, {"prog"}, as_nobody());
     },
     0, "", true, false, Owner::nobody, Owner::nobody, 0200},
    {"FolderRefusingANewFile", root,
     [](const fs::path& dir) {
         set_mode(dir, 0755);
         set_mode(dir / "prog.noi", 0666);
         return run_symdef(dir, {"prog"}, as_nobody());
     },
     0, "", true, true, Owner::root, Owner::root, 0666},
    {"AppendOnlyFolder", root | chattr | linux_calls,
     [](const fs::path& dir) {
         EXPECT_TRUE(shell("chattr +a '" + dir.string() + "'"));
         Outcome r = run_symdef(dir, {"prog"});
         EXPECT_TRUE(shell("chattr -a '" + dir.string() + "'"));
         return r;
     },
     0, "", true, true, Owner::runner, Owner::runner, 0640},
    // A run that may give a file away but not handle another user's cannot
    // give the new file the old one's ACL; in place, another user's file in
    // a shared sticky folder is opened only as a redirection may open it,
    // which fs.protected_regular decides.
    {"StickyFolderWithoutCapFownerProtected", root | setpriv | kernel_settings | linux_calls,
     [](const fs::path& dir) { return run_without_cap_fowner(dir, "1"); }, 1,
     "symdef: cannot replace 'prog.noi': Permission denied\n", false, true, Owner::unmapped,
     Owner::unmapped, 0666},
    {"StickyFolderWithoutCapFownerUnprotected", root | setpriv | kernel_settings,
     [](const fs::path& dir) { return run_without_cap_fowner(dir, "0"); }, 0, "", true, true,
     Owner::unmapped, Owner::unmapped, 0666},
    {"OwnerUnknownToAUserNamespace", root | user_namespaces,
     [](const fs::path& dir) {
         // Inside, root is root, but the file's owner has no id at all.
         EXPECT_EQ(chown((dir / "prog.noi").c_str(), unmapped_user, unmapped_user), 0);
         set_mode(dir / "prog.noi", 0666);
         RunOptions options;
         options.wrapper = {"unshare", "--user", "--map-root-user"};
         return run_symdef(dir, {"prog"}, options);
     },
     0, "", true, true, Owner::unmapped, Owner::unmapped, 0666},
};

// An append-only folder takes a new file but lets none be renamed or
// removed: a new definition file is made at its name, as a redirection
// makes it, and a failure part way leaves the lines written so far.
class AppendOnlyFolder : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(AppendOnlyFolder, MakesANewFileInAnAppendOnlyFolderAsARedirectionWould)
{
    if (portable_calls)
        GTEST_SKIP() << "an append-only folder is told by Linux's statx; the portable calls read the file flags of systems that have them";
    if (const char* why = why_no_append_only_folder(dir))
        GTEST_SKIP() << why;
    std::string folder = "'" + dir.string() + "'";
    const bool fails = GetParam();
    std::string listing = repeat(one_symbol, fails ? 1000 : 1);
    write_file(dir / "prog.lst", listing);
    RunOptions options;
    if (fails)
        options.file_size_limit = 4096;
    ASSERT_TRUE(shell("chattr +a " + folder));
    Outcome r = run_symdef(dir, {"prog"}, options);
    std::vector<std::string> left = files();
    ASSERT_TRUE(shell("chattr -a " + folder));
    EXPECT_EQ(r.status, fails ? 1 : 0);
    EXPECT_EQ(r.err, fails ? "symdef: cannot write 'prog.noi': File too large\n" : "");
    std::string whole = repeat(its_definition, fails ? 1000 : 1);
    EXPECT_EQ(read_file(dir / "prog.noi"), fails ? whole.substr(0, 4096) : whole);
    EXPECT_EQ(left, (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(AppendOnlySizes, AppendOnlyFolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "past the file size limit" : "written whole");
                         });

// Another program makes the file just as the run is about to make it at its
// name in an append-only folder: the run does not open that file as if it
// had made it, but looks again and writes it in place, emptied first.
TEST_F(Replacing, WritesOverNoFileMadeMeanwhileInAnAppendOnlyFolder)
{
    if (portable_calls)
        GTEST_SKIP() << "an append-only folder is told by Linux's statx; the portable calls read the file flags of systems that have them";
    if (const char* why = why_no_append_only_folder(dir))
        GTEST_SKIP() << why;
    std::string folder = "'" + dir.string() + "'";
    write_file(dir / "prog.lst", one_symbol);
    ASSERT_TRUE(shell("chattr +a " + folder));
    Outcome r;
    std::string why;
    // Once statx() has found the folder append-only, just before the file
    // is made at its name.
    bool ran = run_symdef_stopped_at(dir, {"prog"}, "statx", [&] {
        write_file(dir / "prog.noi", repeat("SOMEONE ELSE\r\n", 100));
    }, r, why);
    std::vector<std::string> left = files();
    ASSERT_TRUE(shell("chattr -a " + folder));
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(left, (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

class Replacement : public Symdef, public ::testing::WithParamInterface<Condition> {};

TEST_P(Replacement, WritesInPlaceOnlyWhereReplacingCannotKeepTheFile)
{
    const Condition& c = GetParam();
    if (windows_program)
        GTEST_SKIP() << "these conditions are set up the POSIX way";
    if ((c.needs & linux_calls) && portable_calls)
        GTEST_SKIP() << "needs Linux's statx and the guards of its sticky folders, which the "
                        "portable calls do without";
    if ((c.needs & root) && !is_root())
        GTEST_SKIP() << "needs root, to have files of two users";
    if (c.needs & chattr) {
        fs::create_directory(dir / "probe");
        const char* why = why_no_append_only_folder(dir / "probe");
        fs::remove(dir / "probe");
        if (why)
            GTEST_SKIP() << why;
    }
    if (c.needs & user_namespaces) {
        const std::string why = why_unshare_fails("unshare", "--user --map-root-user");
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    if ((c.needs & kernel_settings) && !KernelSetting("protected_regular", "1").set())
        GTEST_SKIP() << "needs the right to change fs.protected_regular (root outside a container)";
    if ((c.needs & setpriv) && !shell("setpriv --bounding-set=-fowner true 2>/dev/null"))
        GTEST_SKIP() << "needs setpriv (Debian package util-linux) and the right to drop a capability";
    listing_and_old_definitions();
    set_mode(dir / "prog.noi", 0640);
    ino_t old_inode = inode_of(dir / "prog.noi");
    Outcome r = c.run(dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    fs::path definitions = dir / "prog.noi";
    if (c.converted) {
        EXPECT_EQ(read_file(definitions), its_definition);
    } else {
        expect_old_definitions(definitions);
    }
    EXPECT_EQ(inode_of(definitions) == old_inode, c.same_inode);
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
    struct stat status;
    ASSERT_EQ(stat(definitions.c_str(), &status), 0);
    const uid_t owners[] = {geteuid(), 0, nobody, unmapped_user};
    const gid_t groups[] = {getegid(), 0, nogroup, unmapped_user};
    EXPECT_EQ(status.st_uid, owners[static_cast<int>(c.owner)]);
    EXPECT_EQ(status.st_gid, groups[static_cast<int>(c.group)]);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
}

INSTANTIATE_TEST_SUITE_P(Conditions, Replacement, ::testing::ValuesIn(conditions),
                         [](const auto& info) { return std::string(info.param.name); });

// The file is found from its name's own folder, not from its whole path:
// a path longer than PATH_MAX, or a folder above that the runner may not
// search, still lets it be replaced whole.
class UnusablePath : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(UnusablePath, ReplacesAFileWhoseWholePathCannotBeUsed)
{
    if (windows_program)
        GTEST_SKIP() << "set up the POSIX way";
    const bool deep = GetParam();
    if (!deep && !is_root())
        GTEST_SKIP() << "needs root, for a folder that root locks and another user works in";
    listing_and_old_definitions();
    Outcome r;
    if (deep) {
        // Made and entered one short step at a time, which no whole path
        // allows, by bash, whose cd can go that deep.
        const std::string step(200, 'd');
        const std::string script =
            "top=$PWD; for i in $(seq 25); do mkdir " + step + " && cd " + step +
            " || exit 99; done; cp -p \"$top/prog.lst\" \"$top/prog.noi\" . && "
            "stat -c %i prog.noi >\"$top/before\" && { \"$@\"; status=$?; "
            "stat -c %i prog.noi >\"$top/after\"; cp -p prog.noi \"$top/prog.noi\"; "
            "ls -A >\"$top/left\"; cd \"$top\" && rm -rf " + step + "; exit $status; }";
        RunOptions options;
        options.wrapper = {"bash", "-c", script, "bash"};
        r = run_symdef(dir, {"prog"}, options);
        EXPECT_NE(read_file(dir / "before"), read_file(dir / "after"));
        EXPECT_EQ(read_file(dir / "left"), "prog.lst\nprog.noi\n");
    } else {
        const fs::path project = dir / "locked/project";
        fs::create_directories(project);
        set_mode(dir / "locked", 0700);
        fs::rename(dir / "prog.lst", project / "prog.lst");
        fs::rename(dir / "prog.noi", project / "prog.noi");
        ASSERT_EQ(chown(project.c_str(), nobody, nogroup), 0);
        ASSERT_EQ(chown((project / "prog.noi").c_str(), nobody, nogroup), 0);
        ino_t old_inode = inode_of(project / "prog.noi");
        r = run_symdef(project, {"prog"}, as_nobody());
        EXPECT_NE(inode_of(project / "prog.noi"), old_inode);
        fs::rename(project / "prog.noi", dir / "prog.noi");
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
}

INSTANTIATE_TEST_SUITE_P(Paths, UnusablePath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "a path longer than PATH_MAX" : "a folder above that cannot be searched");
                         });

// Another program holds prog.noi open for reading. One that shares
// deletion, as the search indexer, viewers and scanners do, does not keep
// it from being replaced; one that does not keeps it, and the message says
// that the file is in use; one that lets go within a second is waited for.
// A file made read-only meanwhile is refused as the look refuses it.
struct HeldByAReader {
    const char* name;
    const char* shared;
    int lets_go_after_ms;   // or holds it for the whole run
    bool made_read_only;    // while the run waits for the reader
    int status;
    std::string message;
};

#ifdef SYMDEF_HOLD_OPEN
const HeldByAReader held_by_readers[] = {
    {"sharing deletion, for the whole run", "rwd", -1, false, 0, ""},
    {"sharing reading and writing, for the whole run", "rw", -1, false, 1,
     "symdef: cannot replace 'prog.noi': Sharing violation\n"},
    {"sharing reading only, for 0.4 s", "r", 400, false, 0, ""},
    {"sharing reading and writing, for 0.4 s, the file made read-only meanwhile", "rw", 400,
     true, 1, "symdef: cannot replace 'prog.noi': Access denied\n"},
    // Where the old file steps aside, it cannot then be deleted: it comes
    // back, and nothing is left.
    {"sharing deletion, mapped, for the whole run", "rwdm", -1, false, 1,
     "symdef: cannot replace 'prog.noi': File has a user-mapped section\n"},
};

class HeldOpen : public Symdef, public ::testing::WithParamInterface<HeldByAReader> {};

TEST_P(HeldOpen, ReplacesAFileThatAReaderHoldsWhereTheReaderAllows)
{
    const HeldByAReader& c = GetParam();
    listing_and_old_definitions();
    Started holder;
    ASSERT_TRUE(hold_open(dir, "prog.noi", c.shared, holder)) << "the helper never held it";
    Started symdef = start_symdef(dir, {"prog"});
    if (c.lets_go_after_ms >= 0) {
        usleep(static_cast<useconds_t>(c.lets_go_after_ms) * 1000 / 2);
        if (c.made_read_only)
            set_mode(dir / "prog.noi", 0444);
        usleep(static_cast<useconds_t>(c.lets_go_after_ms) * 1000 / 2);
        let_go(dir, holder);
    }
    Outcome r = wait_symdef(symdef);
    if (c.lets_go_after_ms < 0)
        let_go(dir, holder);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    if (c.status == 0) {
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    } else {
        expect_old_definitions(dir / "prog.noi");
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
    set_mode(dir / "prog.noi", 0644);
}

INSTANTIATE_TEST_SUITE_P(Readers, HeldOpen, ::testing::ValuesIn(held_by_readers),
                         row_name<HeldByAReader>);
#endif

// An existing definition file whose whole path is just short of MAX_PATH
// (260) is replaced, though its new file's path is longer.
class NearMaxPath : public Symdef, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(NearMaxPath, ReplacesAFileWhosePathIsNearMaxPath)
{
    // Windows sees dir as Z: and its path; the folders below make the rest.
    const std::size_t dir_size = windows_program ? 2 + dir.string().size() : dir.string().size();
    const std::size_t whole = GetParam();
    fs::path folder = dir;
    std::size_t size = dir_size;
    const std::size_t file_part = std::string("/prog.noi").size();
    while (size + file_part < whole) {
        std::size_t part = std::min<std::size_t>(100, whole - file_part - size - 1);
        folder /= std::string(std::max<std::size_t>(part, 1), 'd');
        size += 1 + std::max<std::size_t>(part, 1);
    }
    ASSERT_EQ(size + file_part, whole);
    fs::create_directories(folder);
    write_file(folder / "prog.lst", one_symbol);
    write_old_definitions(folder / "prog.noi");
    ino_t old_inode = inode_of(folder / "prog.noi");
    const std::string base = (folder / "prog").lexically_relative(dir).string();
    Outcome r = run({base});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(folder / "prog.noi"), its_definition);
    EXPECT_NE(inode_of(folder / "prog.noi"), old_inode) << "not replaced whole";
}

INSTANTIATE_TEST_SUITE_P(PathSizes, NearMaxPath, ::testing::Values(250, 259),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "whole_path_of_" + std::to_string(info.param);
                         });

}  // namespace
