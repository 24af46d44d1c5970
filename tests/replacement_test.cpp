// How the definition file is replaced: whole, with the old file's owner,
// permissions and ACL; through links; in place where replacing cannot give
// the same file; and with other runs and readers at work.
#include "run_symdef.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

namespace {

// A group that no user has as their own.
const gid_t unmapped_group = 4321;

void expect_owner_and_mode(const fs::path& path, uid_t owner, unsigned mode)
{
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, owner);
    EXPECT_EQ(status.st_mode & 07777, mode);
}

void set_mode(const fs::path& path, unsigned mode)
{
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
}

ino_t inode_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Replaced whole or written in place (a file with two names), the old file
// is kept as it was when the listing fails at its first read: a link to
// /proc/self/mem, whose first bytes cannot be read, opens and then fails,
// for a Windows program under Wine too.
TEST_F(Symdef, KeepsTheOldDefinitionsWhenTheListingFailsToRead)
{
    for (bool two_names : {false, true}) {
        SCOPED_TRACE(two_names ? "two names" : "one name");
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
        clear();
    }
}

TEST_F(Symdef, NeverEmptiesTheListingThroughALink)
{
    write_file(dir / "prog.lst", one_symbol);
    fs::create_symlink("prog.lst", dir / "prog.noi");
    fs::create_directory(dir / "hard");
    write_file(dir / "hard/prog.lst", one_symbol);
    fs::create_hard_link(dir / "hard/prog.lst", dir / "hard/prog.noi");
    for (const char* base : {"prog", "hard/prog"}) {
        EXPECT_EQ(run({base}).status, 1);
        EXPECT_EQ(read_file(dir / (std::string(base) + ".lst")), one_symbol);
    }
}

// Files of two file systems may have the same inode number: only the device
// and the inode together say that the definition file is the listing.
TEST_F(Symdef, TellsFilesOfTwoFileSystemsApart)
{
    if (windows_program)
        GTEST_SKIP() << "the file systems are mounted the Linux way";
#ifdef SYMDEF_EMULATED
    GTEST_SKIP() << "the mounts are left to the native build";
#endif
    if (!is_root() || !shell("unshare --mount true 2>/dev/null"))
        GTEST_SKIP() << "needs root and mount namespaces, to mount two file systems";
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

// The last whole result wins: a file that took the name during the run is
// replaced by the run's result.
TEST_F(Symdef, ReplacesWhateverTookTheNameDuringTheRun)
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

// The rename fails with the system's reason (on Windows, here Wine's), and
// the new file is removed: a failure never leaves the definitions elsewhere.
TEST_F(Symdef, ReportsARenameThatFailsAndRemovesItsFile)
{
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an existing file" : "a new file");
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
        clear();
    }
}

// The folder is opened once: renamed, or swapped for a link to another, it
// still receives the result, and no temporary file is left in either.
TEST_F(Symdef, KeepsToTheFolderFoundAtTheStart)
{
    if (windows_program)
        GTEST_SKIP() << "Windows names the folder by its path";
    for (bool swapped_for_a_link : {false, true}) {
        SCOPED_TRACE(swapped_for_a_link ? "swapped for a link" : "renamed");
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
        clear();
    }
}

TEST_F(Symdef, CreatesTheTemporaryFilePrivateBeforeItHasTheOldRights)
{
    if (windows_program)
        GTEST_SKIP() << "Windows files have no permission bits";
    if (!shell("command -v strace >/dev/null"))
        GTEST_SKIP() << "needs strace (Debian package strace) to see how the file is created";
    listing_and_old_definitions();
    fs::permissions(dir / "prog.noi", fs::perms::all);
    RunOptions options;
    // LeakSanitizer cannot work under ptrace, in the sanitizer build.
    options.wrapper = {"strace", "-f", "-qq", "-e", "trace=openat,fchmod,write",
                       "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", (dir / ".trace").string()};
    EXPECT_EQ(run_symdef(dir, {"prog"}, options).status, 0);
    std::string trace = read_file(dir / ".trace");
    std::size_t created = trace.find("prog.noi.");
    ASSERT_NE(created, std::string::npos) << trace;
    std::string creation = trace.substr(created, trace.find('\n', created) - created);
    EXPECT_NE(creation.find("O_CREAT|O_EXCL"), std::string::npos) << creation;
    EXPECT_NE(creation.find(", 0600)"), std::string::npos) << creation;
    // The rights before the first definition; their result, and the order
    // among them, the permissions table shows.
    std::size_t mode = trace.find("fchmod(", created), written = trace.find("DEF START", created);
    EXPECT_LT(mode, written);
}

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
TEST_F(Symdef, DrawsAnotherTemporaryNameWhereOneIsTaken)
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
TEST_F(Symdef, ReportsAFailedCloseOfTheNewFile)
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

// While it is written, the new file gives no one more than the old one
// gives, whatever the folder would have a new file inherit. Wine keeps a
// file's DACL as its permission bits, so they show it.
#ifdef SYMDEF_LAUNCHER
TEST_F(Symdef, KeepsTheNewFileAsClosedAsTheOldOneWhileItIsWritten)
{
    write_old_definitions(dir / "prog.noi");
    set_mode(dir / "prog.noi", 0600);
    RunOptions options;
    options.file_mode_mask = 022;  // a new file would be readable by everyone
    fs::perms while_written = fs::perms::unknown;
    Outcome r = hold_mid_conversion(
        dir, 0,
        [&](const fs::path& temporary, pid_t) { while_written = fs::status(temporary).permissions(); },
        options);
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(while_written, fs::perms::unknown);
    // Wine maps the old file's entries for its owner and SYSTEM to the
    // owner's and the group's bits; Everyone's are the others'.
    EXPECT_EQ(while_written & fs::perms::others_all, fs::perms::none);
}
#endif

struct Permissions {
    bool exists;
    unsigned before;
    unsigned after;
};

TEST_F(Symdef, KeepsThePermissionsOfTheDefinitionFile)
{
    if (windows_program)
        GTEST_SKIP() << "Windows files have no permission bits";
    const Permissions cases[] = {
        {true, 0600, 0600},
        {true, 0777, 0777},
        {true, 0604, 0604},
        // The set-id bits go with a change of owner: the mode comes after it.
        {true, 06755, 06755},
        {true, 01777, 01777},
        {false, 0, 0640},  // a new file: 0666 less the umask 027
    };
    // The kernel clears the set-id bits of a file that a process without
    // CAP_FSETID (an ordinary user, or root in a user namespace) writes to;
    // a write of this process's own shows what symdef's writes will do.
    const fs::path probe = dir / "probe";
    write_file(probe, "");
    ASSERT_EQ(chmod(probe.c_str(), 06755), 0);
    write_file(probe, "x");
    const bool writes_keep_set_id_bits =
        (fs::status(probe).permissions() & fs::perms::set_uid) != fs::perms::none;
    fs::remove(probe);
    write_file(dir / "prog.lst", one_symbol);
    for (const Permissions& c : cases) {
        SCOPED_TRACE(c.before);
        const unsigned after = writes_keep_set_id_bits ? c.after : c.after & ~06000u;
        fs::remove(dir / "prog.noi");
        if (c.exists) {
            write_old_definitions(dir / "prog.noi");
            ASSERT_EQ(chmod((dir / "prog.noi").c_str(), c.before), 0);
        }
        EXPECT_EQ(run({"prog"}).status, 0);
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
        struct stat status;
        ASSERT_EQ(stat((dir / "prog.noi").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, after);
    }
}

struct AclCase {
    const char* name;
    const char* folder_default;  // a default ACL of the folder, or ""
    unsigned mode;
    const char* file_acl;  // set on the old file, or ""
};

// The ACL as getfacl shows it, without the header.
std::string acl_of(const fs::path& path)
{
    fs::path shown = path.parent_path() / ".acl";
    if (!shell("getfacl -cp '" + path.string() + "' >'" + shown.string() + "' 2>/dev/null"))
        return "(getfacl failed)";
    std::string text = read_file(shown);
    fs::remove(shown);
    return text;
}

TEST_F(Symdef, KeepsTheAccessAclOfTheDefinitionFile)
{
    if (windows_program)
        GTEST_SKIP() << "ReplaceFile keeps a Windows file's ACL";
    if (!shell("command -v setfacl >/dev/null && command -v getfacl >/dev/null"))
        GTEST_SKIP() << "needs setfacl and getfacl (Debian package acl)";
    write_file(dir / ".probe", "");
    if (!shell("setfacl -m u:4321:r '" + (dir / ".probe").string() + "' 2>/dev/null"))
        GTEST_SKIP() << "the file system of " << dir << " takes no ACLs";
    fs::remove(dir / ".probe");
    const AclCase cases[] = {
        {"an entry that takes a right away", "", 0644, "u:4321:---"},
        {"a mask narrower than the group's entry", "", 0640, "g::---,u:4321:r--,m::r--"},
        {"no ACL in a folder with a default ACL", "u:4321:r--", 0640, ""},
        {"an ACL in a folder with a default ACL", "u:4321:rw-", 0600, "u:4322:r--"},
    };
    for (const AclCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(dir / "out");
        write_file(dir / "out/prog.lst", one_symbol);
        write_old_definitions(dir / "out/prog.noi");
        ASSERT_EQ(chmod((dir / "out/prog.noi").c_str(), c.mode), 0);
        if (*c.file_acl) {
            ASSERT_TRUE(shell(std::string("setfacl -m ") + c.file_acl + " '" +
                              (dir / "out/prog.noi").string() + "'"));
        }
        if (*c.folder_default) {
            ASSERT_TRUE(shell(std::string("setfacl -d -m ") + c.folder_default + " '" +
                              (dir / "out").string() + "'"));
        }
        std::string before = acl_of(dir / "out/prog.noi");
        ino_t old_inode = inode_of(dir / "out/prog.noi");
        Outcome r = run({"out/prog"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "out/prog.noi"), its_definition);
        EXPECT_NE(inode_of(dir / "out/prog.noi"), old_inode) << "not replaced whole";
        EXPECT_EQ(acl_of(dir / "out/prog.noi"), before);
        clear();
    }
}

struct Links {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it leads to
    std::string file;                                        // the file replaced
    bool exists;
};

// A chain of `count` links from prog.noi to out/real.noi.
std::vector<std::pair<std::string, std::string>> chain(int count)
{
    std::vector<std::pair<std::string, std::string>> links;
    for (int i = 0; i < count; ++i)
        links.push_back({i == 0 ? "prog.noi" : "out/link" + std::to_string(i),
                         i + 1 == count ? (i == 0 ? "out/real.noi" : "real.noi")
                                        : (i == 0 ? "out/link1" : "link" + std::to_string(i + 1))});
    return links;
}

TEST_F(Symdef, ReplacesTheFileThatASymbolicLinkLeadsTo)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix symbolic link to the program as a plain file";
    // Link texts of 3000 bytes each, 6000 joined.
    const std::string long_way = repeat("./", 1500);
    const Links cases[] = {
        {"one link", {{"prog.noi", "out/real.noi"}}, "out/real.noi", true},
        {"two links", {{"prog.noi", "out/step.noi"}, {"out/step.noi", "../out/real.noi"}},
         "out/real.noi", true},
        {"an absolute link", {{"prog.noi", (dir / "out/real.noi").string()}}, "out/real.noi", true},
        {"a link to a new file", {{"prog.noi", "out/new.noi"}}, "out/new.noi", false},
        {"the longest chain the system follows", chain(40), "out/real.noi", true},
        {"links longer than a path when joined",
         {{"prog.noi", long_way + "out/step.noi"}, {"out/step.noi", long_way + "real.noi"}},
         "out/real.noi", true},
    };
    for (const Links& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "prog.lst", one_symbol);
        fs::create_directory(dir / "out");
        if (c.exists)
            write_old_definitions(dir / c.file);
        ino_t old_inode = c.exists ? inode_of(dir / c.file) : 0;
        for (const auto& [name, leads_to] : c.links)
            fs::create_symlink(leads_to, dir / name);
        Outcome r = run({"prog"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto& [name, leads_to] : c.links)
            EXPECT_EQ(fs::read_symlink(dir / name), leads_to);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.file)));
        EXPECT_EQ(read_file(dir / c.file), its_definition);
        if (c.exists) {
            EXPECT_NE(inode_of(dir / c.file), old_inode) << "not replaced whole";
        }
        // No temporary file is left beside the link or the file.
        std::vector<std::string> expected = {"out", "prog.lst", c.file};
        for (const auto& link : c.links)
            expected.push_back(link.first);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files(), expected);
        clear();
    }
}

TEST_F(Symdef, ReportsALinkThatCannotBeFollowed)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix symbolic link to the program as a plain file";
    write_file(dir / "prog.lst", one_symbol);
    fs::create_directory(dir / "out");
    write_old_definitions(dir / "out/real.noi");
    for (const auto& [from, to] : chain(41))
        fs::create_symlink(to, dir / from);
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': Too many levels of symbolic links\n");
    expect_old_definitions(dir / "out/real.noi");
}

// The text of a link into /proc names the path that its file had when it was
// opened: once that name is removed, the text ends in " (deleted)", a path
// that anyone who may write in that folder can make. The file that the link
// leads to is written in place, and the file at that path is left alone.
struct TextNamingAnotherFile {
    const char* name;
    bool through_standard_output;  // prog.noi leads to /dev/stdout, or else into /proc
};

TEST_F(Symdef, WritesInPlaceWhereALinksTextNamesAnotherFile)
{
    if (windows_program)
        GTEST_SKIP() << "links into /proc are Linux's";
    const TextNamingAnotherFile cases[] = {
        {"a link into /proc", false},
        {"a link to /dev/stdout", true},
    };
    for (const TextNamingAnotherFile& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "prog.lst", one_symbol);
        fs::create_directory(dir / "x");
        write_old_definitions(dir / "x/real.noi");
        fs::create_hard_link(dir / "x/real.noi", dir / "kept.noi");
        int opened = open((dir / "x/real.noi").c_str(), O_WRONLY);
        ASSERT_GE(opened, 0);
        fs::remove(dir / "x/real.noi");
        const fs::path decoy = dir / "x/real.noi (deleted)";
        write_old_definitions(decoy);
        ino_t decoy_inode = inode_of(decoy), real_inode = inode_of(dir / "kept.noi");
        RunOptions options;
        if (c.through_standard_output) {
            fs::create_symlink("/dev/stdout", dir / "prog.noi");
            options.standard_output = opened;
        } else {
            fs::create_symlink("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(opened),
                               dir / "prog.noi");
        }
        Outcome r = run_symdef(dir, {"prog"}, options);
        close(opened);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "kept.noi"), its_definition);
        EXPECT_EQ(inode_of(dir / "kept.noi"), real_inode);
        expect_old_definitions(decoy);
        EXPECT_EQ(inode_of(decoy), decoy_inode);
        EXPECT_EQ(files(), (std::vector<std::string>{"kept.noi", "prog.lst", "prog.noi", "x",
                                                     "x/real.noi (deleted)"}));
        clear();
    }
}

// Where the run reads the name's entries, a link's text or none, to learn
// where the file that it found lies: the moment to change the world under
// it, after the look found the file.
const char* const locating = "/^readlink(at)?$";

// A user swaps prog.noi's link for one to a root-only file once a root run
// has found the user's file: the result goes where the name now leads, as
// a redirection's would, and the root-only file keeps its owner and mode;
// the user's file, which the name no longer leads to, is left alone.
TEST_F(Symdef, ReplacesWhatTheNameLeadsToWhenTheLinkIsSwapped)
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
TEST_F(Symdef, SucceedsWhenAnotherRunReplacesTheFileItFound)
{
    listing_and_old_definitions();
    Outcome r;
    std::string why;
    bool ran = run_symdef_stopped_at(
        dir, {"prog"}, locating,
        [&] {
            write_file(dir / "another", "DEF ANOTHER 2\r\n");
            fs::rename(dir / "another", dir / "prog.noi");
        },
        r, why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// A file server holds leases for its clients: a run that replaces the file
// by renaming must neither wait for a lease to be broken nor break it.
TEST_F(Symdef, LeavesALeaseAlone)
{
    if (windows_program)
        GTEST_SKIP() << "leases are Linux's";
    write_file(dir / "prog.lst", one_symbol);
    // The lease holder is told of a break by SIGIO, which would end the test.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &before);
    for (int lease : {F_RDLCK, F_WRLCK}) {
        SCOPED_TRACE(lease == F_RDLCK ? "a reader's lease" : "a writer's lease");
        write_old_definitions(dir / "prog.noi");
        int holder = open((dir / "prog.noi").c_str(), lease == F_RDLCK ? O_RDONLY : O_WRONLY);
        ASSERT_GE(holder, 0);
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
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    }
    sigaction(SIGIO, &before, nullptr);
}

// A script appends to a log and hands it to symdef as a standard stream or
// descriptor 3, through a link to /dev/stdout or /dev/fd/3. The log is
// written in place, as a redirection writes it, and what the script writes
// afterwards still reaches the log by its name.
TEST_F(Symdef, WritesThroughALinkToAStreamAsARedirectionWould)
{
    if (windows_program)
        GTEST_SKIP() << "links into /proc are Linux's";
    write_file(dir / "prog.lst", one_symbol);
    for (int fd : {1, 3}) {
        const std::string link = fd == 1 ? "/dev/stdout" : "/dev/fd/3";
        SCOPED_TRACE(link);
        write_file(dir / "log", "an earlier line of the log\n");
        ino_t log_inode = inode_of(dir / "log");
        int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(log, 0);
        fs::remove(dir / "prog.noi");
        fs::create_symlink(link, dir / "prog.noi");
        RunOptions options;
        (fd == 1 ? options.standard_output : options.descriptor_3) = log;
        Outcome r = run_symdef(dir, {"prog"}, options);
        EXPECT_EQ(write(log, "later\n", 6), 6);
        close(log);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(inode_of(dir / "log"), log_inode);
        EXPECT_EQ(read_file(dir / "log"), its_definition + "later\n");
        EXPECT_EQ(files(), (std::vector<std::string>{"log", "prog.lst", "prog.noi"}));
    }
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

TEST_F(Symdef, WritesInPlaceOnlyTheFileItFound)
{
    const ChangeBeforeWritingInPlace cases[] = {
        {"the name removed", [](const fs::path& dir) { fs::remove(dir / "prog.noi"); }, 0, "",
         its_definition},
        {"the name now the listing's",
         [](const fs::path& dir) {
             fs::remove(dir / "prog.noi");
             fs::create_hard_link(dir / "prog.lst", dir / "prog.noi");
         },
         1, "symdef: cannot replace 'prog.noi': it is the listing itself\n", one_symbol},
    };
    for (const ChangeBeforeWritingInPlace& c : cases) {
        SCOPED_TRACE(c.name);
        listing_and_old_definitions();
        fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
        Outcome r;
        std::string why;
        if (!run_symdef_stopped_at(dir, {"prog"}, locating, [&] { c.change(dir); }, r, why))
            GTEST_SKIP() << why;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(read_file(dir / "prog.lst"), one_symbol);
        EXPECT_EQ(read_file(dir / "prog.noi"), c.definitions);
        expect_old_definitions(dir / "other.noi");
        EXPECT_EQ(files(), (std::vector<std::string>{"other.noi", "prog.lst", "prog.noi"}));
        clear();
    }
}

// The result goes where the name leads, not where the file found has gone:
// a file renamed or moved away once it was found keeps its old contents,
// and whatever took the name is replaced.
struct MovedAway {
    const char* name;
    const char* held_at;  // the call at which the run is held while the file moves
    bool two_names;       // the file has the second name other.noi
    const char* moved_to;
    bool editor_writes_anew;  // a new prog.noi is written once the old one moved
};

TEST_F(Symdef, ReplacesWhatTheNameLeadsToWhenTheFileMovesAway)
{
    const MovedAway cases[] = {
        {"renamed to a backup, and written anew", "faccessat2", false, "prog.noi~", true},
        {"moved into another folder", "faccessat2", false, "archive/prog.noi", false},
        {"with two names, renamed to a backup, and written anew, once its entry was found",
         locating, true, "prog.noi~", true},
    };
    for (const MovedAway& c : cases) {
        SCOPED_TRACE(c.name);
        listing_and_old_definitions();
        fs::create_directory(dir / "archive");
        if (c.two_names)
            fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
        Outcome r;
        std::string why;
        bool ran = run_symdef_stopped_at(
            dir, {"prog"}, c.held_at,
            [&] {
                fs::rename(dir / "prog.noi", dir / c.moved_to);
                if (c.editor_writes_anew)
                    write_file(dir / "prog.noi", "EDITOR\n");
            },
            r, why);
        if (!ran)
            GTEST_SKIP() << why;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
        expect_old_definitions(dir / c.moved_to);
        if (c.two_names)
            expect_old_definitions(dir / "other.noi");
        clear();
    }
}

// Another file stands at the name only while the run looks for the file's
// entry, and the file is back when the name is checked again: the new file
// takes its owner and mode from the file, never from that other one.
TEST_F(Symdef, TakesTheRightsOnlyFromTheFileTheNameLeadsTo)
{
    if (!is_root())
        GTEST_SKIP() << "needs root, for files of two users";
    listing_and_old_definitions();
    set_mode(dir / "prog.noi", 0640);
    write_old_definitions(dir / "other.noi");
    set_mode(dir / "other.noi", 0666);
    ASSERT_EQ(chown((dir / "other.noi").c_str(), nobody, nogroup), 0);
    auto swap = [&] {
        fs::rename(dir / "prog.noi", dir / "swap.noi");
        fs::rename(dir / "other.noi", dir / "prog.noi");
        fs::rename(dir / "swap.noi", dir / "other.noi");
    };
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {"prog"}, {{"faccessat2", swap}, {locating, swap}}, r, why))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    expect_owner_and_mode(dir / "prog.noi", 0, 0640);
    expect_old_definitions(dir / "other.noi");
}

// Once the name that the file was found by is removed, /proc names it
// "prog.noi (deleted)", a name that anyone who may write in the folder can
// give another file. That file is not taken for the one found.
TEST_F(Symdef, NeverTakesAFileNamedLikeTheRemovedOneForIt)
{
    const fs::path decoy = dir / "prog.noi (deleted)";
    for (bool with_decoy : {true, false}) {
        SCOPED_TRACE(with_decoy ? "another file has that name" : "no file has that name");
        listing_and_old_definitions();
        Outcome r;
        std::string why;
        // Held once the file was found and its right to be written checked,
        // before it learns where the file lies.
        bool ran = run_symdef_stopped_at(
            dir, {"prog"}, "faccessat2",
            [&] {
                fs::create_hard_link(dir / "prog.noi", dir / "kept.noi");
                fs::remove(dir / "prog.noi");
                if (with_decoy)
                    write_old_definitions(decoy);
            },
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
        clear();
    }
}

// Sets one of the kernel's fs.protected_* for a test, and puts it back as
// it was. The tests that use it have "Sticky" in their names, which holds
// them to one at a time.
class KernelSetting {
public:
    KernelSetting(const std::string& name, const std::string& value)
        : path_("/proc/sys/fs/" + name), before_(read_file(path_))
    {
        std::ofstream(path_) << value;
        set_ = read_file(path_) == value + "\n";
    }
    ~KernelSetting() { std::ofstream(path_) << before_; }
    bool set() const { return set_; }

private:
    std::string path_;
    std::string before_;
    bool set_ = false;
};

// A root run in a shared sticky folder such as /tmp follows a link to a
// file not made yet only as Linux does with fs.protected_symlinks on: where
// the run's user or the folder's owner owns the link, at every hop.
struct LinkToANewFile {
    const char* name;
    uid_t link_owner;
    uid_t folder_owner;
    unsigned folder_mode;
    bool second_hop;  // prog.noi, the run's own, leads to a link in another such folder
    bool followed;
};

TEST_F(Symdef, FollowsALinkToANewFileInAStickyFolderOnlyAsTheKernelWould)
{
    if (windows_program)
        GTEST_SKIP() << "sticky folders are POSIX";
    if (!is_root())
        GTEST_SKIP() << "needs root, for links of two users";
    // Where the kernel follows every link, the rule is symdef's own.
    KernelSetting symlinks("protected_symlinks", "0");
    if (!symlinks.set())
        GTEST_SKIP() << "cannot set fs.protected_symlinks here";
    const LinkToANewFile cases[] = {
        {"another user's link", nobody, 0, 01777, false, false},
        {"another user's link, one hop on", nobody, 0, 01777, true, false},
        {"the run's own link", 0, 0, 01777, false, true},
        {"the folder owner's link", nobody, nobody, 01777, false, true},
        {"a folder that is not sticky", nobody, 0, 0777, false, true},
        {"a sticky folder that others may not write in", nobody, 0, 01775, false, true},
    };
    for (const LinkToANewFile& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(dir / "secret");
        set_mode(dir / "secret", 0700);
        fs::create_directory(dir / "shared");
        fs::create_directory(dir / "hop");
        write_file(dir / "shared/prog.lst", one_symbol);
        const fs::path link = dir / (c.second_hop ? "hop/next" : "shared/prog.noi");
        fs::create_symlink("../secret/new.noi", link);
        if (c.second_hop)
            fs::create_symlink("../hop/next", dir / "shared/prog.noi");
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        const fs::path folder = link.parent_path();
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        set_mode(folder, c.folder_mode);
        Outcome r = run({"shared/prog"});
        EXPECT_EQ(r.status, c.followed ? 0 : 1);
        EXPECT_EQ(r.err, c.followed ? ""
                                    : "symdef: cannot create 'shared/prog.noi': Permission denied\n");
        EXPECT_EQ(fs::exists(dir / "secret/new.noi"), c.followed);
        if (c.followed) {
            EXPECT_EQ(read_file(dir / "secret/new.noi"), its_definition);
        }
        clear();
    }
}

// The kernel's fs.protected_fifos and fs.protected_regular refuse a run's
// O_CREAT open of another user's FIFO or file in a sticky folder that
// others may write in, or at 2 one that its group may write in; written in
// place, the file is refused as a shell's redirection is, each kind by its
// own setting. Where the settings cannot be read (/proc/sys hidden, as some
// containers have it), they count as 1, and the message says why. Each
// setting is put back as it was.
struct StickyGuard {
    const char* name;
    bool fifo;            // or else a file with two names
    unsigned folder_mode;
    const char* fifos;    // fs.protected_fifos
    const char* regular;  // fs.protected_regular
    bool settings_hidden;
    std::string message;  // empty where the file is written
};

void PrintTo(const StickyGuard& c, std::ostream* os)
{
    *os << c.name;
}

const std::string permission_denied = "symdef: cannot replace 'prog.noi': Permission denied\n";
const std::string settings_unread =
    "symdef: cannot replace 'prog.noi': it is another user's in a sticky folder, and the "
    "kernel's settings that guard it there cannot be read\n";

const StickyGuard sticky_guards[] = {
    {"FifoGuardedByProtectedFifos", true, 01777, "1", "0", false, permission_denied},
    {"FifoNotGuardedByProtectedRegular", true, 01777, "0", "1", false, ""},
    {"FileGuardedByProtectedRegular", false, 01777, "0", "1", false, permission_denied},
    {"FileNotGuardedByProtectedFifos", false, 01777, "1", "0", false, ""},
    {"FileInAGroupFolderGuardedAt2", false, 01770, "0", "2", false, permission_denied},
    {"FileInAGroupFolderNotGuardedAt1", false, 01770, "0", "1", false, ""},
    {"FifoInAGroupFolderGuardedAt2", true, 01770, "2", "0", false, permission_denied},
    {"FileWithTheSettingsUnreadable", false, 01777, "0", "0", true, settings_unread},
    {"FifoWithTheSettingsUnreadable", true, 01777, "0", "0", true, settings_unread},
    {"FileInAGroupFolderWithTheSettingsUnreadable", false, 01770, "0", "0", true, ""},
};

class StickyFolder : public Symdef, public ::testing::WithParamInterface<StickyGuard> {};

TEST_P(StickyFolder, LetsTheKernelRefuseAnotherUsersFileInAStickyFolder)
{
    const StickyGuard& c = GetParam();
    if (windows_program)
        GTEST_SKIP() << "sticky folders are POSIX";
    if (!is_root())
        GTEST_SKIP() << "needs root, for files of two users and the kernel's settings";
    KernelSetting fifos("protected_fifos", c.fifos), regular("protected_regular", c.regular);
    if (!fifos.set() || !regular.set())
        GTEST_SKIP() << "cannot set fs.protected_fifos and fs.protected_regular here";
    if (c.settings_hidden && why_mounts_cannot_be_made())
        GTEST_SKIP() << why_mounts_cannot_be_made();
    set_mode(dir, c.folder_mode);
    write_file(dir / "prog.lst", one_symbol);
    int reader = -1;
    if (c.fifo) {
        ASSERT_EQ(mkfifo((dir / "prog.noi").c_str(), 0666), 0);
        // Opened for reading and writing, the FIFO holds no open, and keeps
        // what the run writes.
        reader = open((dir / "prog.noi").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(reader, 0);
    } else {
        write_old_definitions(dir / "prog.noi");
        set_mode(dir / "prog.noi", 0666);
        fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    }
    ASSERT_EQ(lchown((dir / "prog.noi").c_str(), nobody, nogroup), 0);
    RunOptions options;
    options.alarm_seconds = 10;
    if (c.settings_hidden)
        options.wrapper = {"unshare", "--mount", "sh", "-c",
                           "mount -t tmpfs none /proc/sys && exec \"$@\"", "sh"};
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.message.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.message);
    std::string written;
    if (c.fifo) {
        char bytes[256];
        ssize_t got = read(reader, bytes, sizeof bytes);
        written.assign(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
        close(reader);
    } else {
        written = read_file(dir / "other.noi");
    }
    if (c.message.empty())
        EXPECT_EQ(written, its_definition);
    else if (c.fifo)
        EXPECT_EQ(written, "");
    else
        expect_old_definitions(dir / "other.noi");
}

INSTANTIATE_TEST_SUITE_P(Guards, StickyFolder, ::testing::ValuesIn(sticky_guards),
                         [](const ::testing::TestParamInfo<StickyGuard>& info) {
                             return std::string(info.param.name);
                         });

// Another user's file with two names in a root run's shared sticky folder
// is swapped for that user's link to a root-only folder while the run
// looks: the link is followed to make a file only as fs.protected_symlinks
// on would follow it, whatever that setting, so nothing is made there.
struct PlantedLink {
    const char* protected_symlinks;
    std::string message;  // the kernel refuses the link itself where it is on
};

TEST_F(Symdef, MakesNothingThroughALinkPlantedInAStickyFolder)
{
    if (windows_program)
        GTEST_SKIP() << "sticky folders are POSIX";
    if (!is_root())
        GTEST_SKIP() << "needs root, for files of two users and the kernel's settings";
    const PlantedLink cases[] = {
        {"0", "symdef: cannot create 'shared/prog.noi': Permission denied\n"},
        {"1", "symdef: cannot replace 'shared/prog.noi': Permission denied\n"},
    };
    for (const PlantedLink& c : cases) {
        SCOPED_TRACE(std::string("fs.protected_symlinks=") + c.protected_symlinks);
        KernelSetting symlinks("protected_symlinks", c.protected_symlinks);
        if (!symlinks.set())
            GTEST_SKIP() << "cannot set fs.protected_symlinks here";
        fs::create_directory(dir / "shared");
        set_mode(dir / "shared", 01777);
        fs::create_directory(dir / "secret");
        set_mode(dir / "secret", 0700);
        write_file(dir / "shared/prog.lst", one_symbol);
        write_old_definitions(dir / "shared/prog.noi");
        fs::create_hard_link(dir / "shared/prog.noi", dir / "shared/other.noi");
        for (const char* name : {"prog.noi", "other.noi"})
            ASSERT_EQ(chown((dir / "shared" / name).c_str(), nobody, nogroup), 0);
        Outcome r;
        std::string why;
        bool ran = run_symdef_stopped_at(
            dir, {"shared/prog"}, "faccessat2",
            [&] {
                fs::create_symlink(dir / "secret/made", dir / "shared/planted");
                ASSERT_EQ(lchown((dir / "shared/planted").c_str(), nobody, nogroup), 0);
                fs::rename(dir / "shared/planted", dir / "shared/prog.noi");
            },
            r, why);
        if (!ran)
            GTEST_SKIP() << why;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(fs::is_empty(dir / "secret"));
        expect_old_definitions(dir / "shared/other.noi");
        clear();
    }
}

// The name of a file with two names is removed while the run looks: no file
// is made at it by the open meant for the old one, and when the new file's
// write then fails, none is left there.
TEST_F(Symdef, LeavesNoFileWhereARemovedNameFailsToBeWritten)
{
    write_file(dir / "prog.lst", repeat(one_symbol, 1000));
    write_old_definitions(dir / "prog.noi");
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    RunOptions options;
    options.file_size_limit = 4096;
    Outcome r;
    std::string why;
    if (!run_symdef_stopped_at(dir, {"prog"}, locating, [&] { fs::remove(dir / "prog.noi"); }, r,
                               why, options))
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': File too large\n");
    expect_old_definitions(dir / "other.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"other.noi", "prog.lst"}));
}

// Where the name leads elsewhere at every look (other runs replacing the
// file all the while), the run gives up with a message that says so.
TEST_F(Symdef, SaysSoWhenTheFileKeepsChanging)
{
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

// A temporary file that was made, but whose open a security module or
// fanotify then refused, is removed, and the refusal is reported: it is no
// reason to write in place.
TEST_F(Symdef, ReportsATemporaryFileRefusedOnceMade)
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

// Has strace make every call of `syscall` fail with `error` (ENOSYS, say),
// as an older kernel or a seccomp filter does, tracing to `trace`.
// LeakSanitizer cannot work under ptrace, in the sanitizer build.
void fail_every_call(RunOptions& options, const std::string& syscall, const std::string& error,
                     const fs::path& trace = "/dev/null")
{
    options.wrapper = {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=" + syscall,
                       "-e", "inject=" + syscall + ":error=" + error,
                       "-E", "ASAN_OPTIONS=detect_leaks=0"};
}

// Without faccessat2 (Linux before 5.8, or a container whose seccomp filter
// refuses it, with ENOSYS or EPERM) the right to write the old file is
// still checked, by its permission bits: root may write any file, another
// user by the owner's, a group's (a supplementary one's too) or others' bits.
struct WithoutFaccessat2 {
    const char* name;
    const char* error;
    bool as_a_user;           // nobody, in a folder of its own
    bool users_own_file;      // or else root's, of a group of its own
    unsigned mode;
    bool in_the_files_group;  // the user is in the file's group, not as its first
    bool may_write;
};

TEST_F(Symdef, ChecksTheRightToWriteWithoutFaccessat2)
{
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    const WithoutFaccessat2 cases[] = {
        {"the runner's file, ENOSYS", "ENOSYS", false, true, 0640, false, true},
        {"the runner's file, EPERM", "EPERM", false, true, 0640, false, true},
        {"root on its read-only file", "ENOSYS", false, true, 0444, false, true},
        {"a user on a read-only file of its own", "ENOSYS", true, true, 0444, false, false},
        {"a user in a group that may write the file", "ENOSYS", true, false, 0664, true, true},
        {"a user in no group that may write the file", "ENOSYS", true, false, 0664, false,
         false},
    };
    for (const WithoutFaccessat2& c : cases) {
        SCOPED_TRACE(c.name);
        bool needs_root = c.as_a_user || c.mode == 0444;
        if (needs_root && !is_root())
            continue;  // the row needs files of other users', made by root
        listing_and_old_definitions();
        RunOptions options;
        if (c.as_a_user) {
            ASSERT_EQ(chown(dir.c_str(), nobody, nogroup), 0);
            uid_t owner = c.users_own_file ? nobody : 0;
            ASSERT_EQ(chown((dir / "prog.noi").c_str(), owner, unmapped_group), 0);
            options.unprivileged = true;
            if (c.in_the_files_group)
                options.groups = {unmapped_group};
        }
        set_mode(dir / "prog.noi", c.mode);
        const fs::path trace = dir / "faccessat2.trace";
        fail_every_call(options, "faccessat2", c.error, trace);
        Outcome r = run_symdef(dir, {"prog"}, options);
        EXPECT_NE(read_file(trace).find("(INJECTED)"), std::string::npos);
        fs::remove(trace);
        if (c.may_write) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': Permission denied\n");
            expect_old_definitions(dir / "prog.noi");
        }
        clear();
    }
}

// Without openat2 (Linux before 5.6, or a seccomp filter that refuses it,
// with ENOSYS or EPERM) a link into /proc cannot be told from another: a
// definition file that is a link is written in place, and one that is not
// is still replaced whole.
TEST_F(Symdef, WritesALinkInPlaceWhereTheKernelCannotTellALinkIntoProc)
{
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    for (const char* error : {"ENOSYS", "EPERM"}) {
        for (bool link : {false, true}) {
            SCOPED_TRACE(std::string(error) + (link ? ", a link" : ", a file"));
            listing_and_old_definitions("real.noi");
            if (link)
                fs::create_symlink("real.noi", dir / "prog.noi");
            else
                fs::rename(dir / "real.noi", dir / "prog.noi");
            ino_t old_inode = inode_of(dir / "prog.noi");
            RunOptions options;
            fail_every_call(options, "openat2", error);
            Outcome r = run_symdef(dir, {"prog"}, options);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
            EXPECT_EQ(inode_of(dir / "prog.noi") == old_inode, link);
            clear();
        }
    }
}

// A container is given a single file by mounting it on a name; no rename
// can replace it there, so it is written in place, and so it is once the
// host removed the file's source (saving a new one in its place, say),
// which leaves it no name. What the name holds is read in the namespace.
TEST_F(Symdef, WritesAFileMountedOnItsNameInPlace)
{
    if (const char* why = why_mounts_cannot_be_made())
        GTEST_SKIP() << why;
    for (bool source_removed : {false, true}) {
        SCOPED_TRACE(source_removed ? "its source removed" : "its source kept");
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
        clear();
    }
}

// A file system without ACLs (ramfs) takes the permission bits alone: the
// file is replaced whole there, not written in place.
TEST_F(Symdef, ReplacesTheFileWholeOnAFileSystemWithoutAcls)
{
    if (const char* why = why_mounts_cannot_be_made())
        GTEST_SKIP() << why;
    listing_and_old_definitions();
    Outcome r = run_on_a_mounted_file_system(dir, "ramfs", "mode=755");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "result.noi"), its_definition);
    EXPECT_NE(read_file(dir / "before"), read_file(dir / "after"));
    EXPECT_EQ(read_file(dir / "left"), "prog.lst\nprog.noi\n");
}

// An old file longer than the result holds only the result afterwards,
// replaced whole or, where it has other names, written in place.
TEST_F(Symdef, LeavesOnlyTheNewDefinitionsInALongerFile)
{
    for (bool two_names : {false, true}) {
        SCOPED_TRACE(two_names ? "two names" : "one name");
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
        clear();
    }
}

// Runs at once on the same base all succeed and leave one whole result,
// while a reader only ever sees a whole file.
TEST_F(Symdef, RunsAtOnceAllSucceedAndReadersSeeWholeFiles)
{
    std::string definitions;
    std::string listing;
    for (int i = 0; i < 50000; ++i) {
        std::string n = std::to_string(i);
        listing += "S" + n + " DATA " + n + "H\n";
        definitions += "DEF S" + n + " " + n + "H\r\n";
    }
    write_file(dir / "prog.lst", listing);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing file" : "a new file");
        int reads = 0;
        for (int round = 0; round < 4; ++round) {
            fs::remove(dir / "prog.noi");
            if (existing)
                write_old_definitions(dir / "prog.noi");
            std::vector<Started> runs;
            for (int i = 0; i < 8; ++i)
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
}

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
    {"AppendOnlyFolder", root | chattr,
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
    {"StickyFolderWithoutCapFownerProtected", root | setpriv | kernel_settings,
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

// Why `folder` cannot be made append-only here, or null.
const char* why_no_append_only_folder(const fs::path& folder)
{
    if (windows_program)
        return "file attributes are Linux's";
    std::string quoted = "'" + folder.string() + "'";
    if (shell("chattr +a " + quoted + " 2>/dev/null && chattr -a " + quoted))
        return nullptr;
    return "needs chattr, a file system with file attributes and the right to set them (root "
           "outside a user namespace)";
}

// An append-only folder takes a new file but lets none be renamed or
// removed: a new definition file is made at its name, as a redirection
// makes it, and a failure part way leaves the lines written so far.
TEST_F(Symdef, MakesANewFileInAnAppendOnlyFolderAsARedirectionWould)
{
    if (const char* why = why_no_append_only_folder(dir))
        GTEST_SKIP() << why;
    std::string folder = "'" + dir.string() + "'";
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "past the file size limit" : "written whole");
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
        clear();
    }
}

// Another program makes the file just as the run is about to make it at its
// name in an append-only folder: the run does not open that file as if it
// had made it, but looks again and writes it in place, emptied first.
TEST_F(Symdef, WritesOverNoFileMadeMeanwhileInAnAppendOnlyFolder)
{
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
    if ((c.needs & root) && !is_root())
        GTEST_SKIP() << "needs root, to have files of two users";
    if (c.needs & chattr) {
        fs::create_directory(dir / "probe");
        const char* why = why_no_append_only_folder(dir / "probe");
        fs::remove(dir / "probe");
        if (why)
            GTEST_SKIP() << why;
    }
    if ((c.needs & user_namespaces) && !shell("unshare --user --map-root-user true 2>/dev/null"))
        GTEST_SKIP() << "needs unshare and user namespaces";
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
TEST_F(Symdef, ReplacesAFileWhoseWholePathCannotBeUsed)
{
    if (windows_program)
        GTEST_SKIP() << "set up the POSIX way";
    for (bool deep : {true, false}) {
        SCOPED_TRACE(deep ? "a path longer than PATH_MAX"
                          : "a folder above that cannot be searched");
        if (!deep && !is_root())
            continue;  // the row needs a folder that root locks and another user works in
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
        clear();
    }
}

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
TEST_F(Symdef, ReplacesAFileThatAReaderHoldsWhereTheReaderAllows)
{
    const HeldByAReader cases[] = {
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
    for (const HeldByAReader& c : cases) {
        SCOPED_TRACE(c.name);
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
        clear();
    }
}
#endif

// An existing definition file whose whole path is just short of MAX_PATH
// (260) is replaced, though its new file's path is longer.
TEST_F(Symdef, ReplacesAFileWhosePathIsNearMaxPath)
{
    // Windows sees dir as Z: and its path; the folders below make the rest.
    const std::size_t dir_size = windows_program ? 2 + dir.string().size() : dir.string().size();
    for (std::size_t whole : {250, 259}) {
        SCOPED_TRACE(whole);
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
        clear();
    }
}

// A read-only definition file is refused and kept on Windows, even by a run
// that may open it (an administrator's; root's under Wine), and the new file
// is removed.
#ifdef SYMDEF_LAUNCHER
TEST_F(Symdef, RefusesAReadOnlyFileOnWindows)
{
    listing_and_old_definitions();
    set_mode(dir / "prog.noi", 0444);
    // The look refuses it: no new file is made, to be refused at its rename.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    Outcome r = run({"prog"});
    alignas(inotify_event) char events[4096];
    ssize_t got = read(watch, events, sizeof events);
    close(watch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': Access denied\n");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_FALSE(event->len > 0 && is_temporary(event->name)) << event->name << " was made";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
}
#endif

// A hidden definition file stays hidden once replaced: the new file takes
// the old one's attributes. Wine's attrib sets and shows them.
#ifdef SYMDEF_LAUNCHER
TEST_F(Symdef, KeepsTheAttributesOfTheDefinitionFileOnWindows)
{
    listing_and_old_definitions();
    RunOptions attrib;
    attrib.program = "attrib";
    ASSERT_EQ(run_symdef(dir, {"+h", "prog.noi"}, attrib).status, 0);
    ino_t old_inode = inode_of(dir / "prog.noi");
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_NE(inode_of(dir / "prog.noi"), old_inode) << "not replaced whole";
    Outcome shown = run_symdef(dir, {"prog.noi"}, attrib);
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.substr(0, shown.out.find("Z:")).find('H'), std::string::npos)
        << shown.out;
}
#endif

}  // namespace
