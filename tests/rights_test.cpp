// The rights of a definition file that is replaced: its owner, group,
// permissions and ACL (on Windows its DACL and attributes) are the new
// file's before a byte is written, and a file the run may not write is
// refused.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The tests of this file that need no table.
class Rights : public Symdef {};

TEST_F(Rights, CreatesTheTemporaryFilePrivateBeforeItHasTheOldRights)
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

// While it is written, the new file gives no one more than the old one
// gives, whatever the folder would have a new file inherit. Wine keeps a
// file's DACL as its permission bits, so they show it.
#ifdef SYMDEF_LAUNCHER
TEST_F(Rights, KeepsTheNewFileAsClosedAsTheOldOneWhileItIsWritten)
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
    const char* name;
    bool exists;
    unsigned before;
    unsigned after;
};

const Permissions permissions[] = {
    {"mode 0600", true, 0600, 0600},
    {"mode 0777", true, 0777, 0777},
    {"mode 0604", true, 0604, 0604},
    // The set-id bits go with a change of owner: the mode comes after it.
    {"mode 06755", true, 06755, 06755},
    {"mode 01777", true, 01777, 01777},
    {"a new file", false, 0, 0640},  // 0666 less the umask 027
};

class KeptPermissions : public Symdef, public ::testing::WithParamInterface<Permissions> {};

TEST_P(KeptPermissions, KeepsThePermissionsOfTheDefinitionFile)
{
    if (windows_program)
        GTEST_SKIP() << "Windows files have no permission bits";
    const Permissions& c = GetParam();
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
    const unsigned after = writes_keep_set_id_bits ? c.after : c.after & ~06000u;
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

INSTANTIATE_TEST_SUITE_P(Modes, KeptPermissions, ::testing::ValuesIn(permissions),
                         row_name<Permissions>);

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

const AclCase acl_cases[] = {
    {"an entry that takes a right away", "", 0644, "u:4321:---"},
    {"a mask narrower than the group's entry", "", 0640, "g::---,u:4321:r--,m::r--"},
    {"no ACL in a folder with a default ACL", "u:4321:r--", 0640, ""},
    {"an ACL in a folder with a default ACL", "u:4321:rw-", 0600, "u:4322:r--"},
};

class KeptAcl : public Symdef, public ::testing::WithParamInterface<AclCase> {};

TEST_P(KeptAcl, KeepsTheAccessAclOfTheDefinitionFile)
{
    if (windows_program)
        GTEST_SKIP() << "ReplaceFile keeps a Windows file's ACL";
    if (!shell("command -v setfacl >/dev/null && command -v getfacl >/dev/null"))
        GTEST_SKIP() << "needs setfacl and getfacl (Debian package acl)";
    write_file(dir / ".probe", "");
    if (!shell("setfacl -m u:4321:r '" + (dir / ".probe").string() + "' 2>/dev/null"))
        GTEST_SKIP() << "the file system of " << dir << " takes no ACLs";
    fs::remove(dir / ".probe");
    const AclCase& c = GetParam();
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
}

INSTANTIATE_TEST_SUITE_P(Acls, KeptAcl, ::testing::ValuesIn(acl_cases), row_name<AclCase>);

// Another file stands at the name only while the run looks for the file's
// entry, and the file is back when the name is checked again: the new file
// takes its owner and mode from the file, never from that other one.
TEST_F(Rights, TakesTheRightsOnlyFromTheFileTheNameLeadsTo)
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
    if (portable_calls)
        GTEST_SKIP() << "both stops fall on opens with the portable calls, and strace holds a "
                        "run at one call of a kind only";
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

const WithoutFaccessat2 without_faccessat2[] = {
    {"the runner's file, ENOSYS", "ENOSYS", false, true, 0640, false, true},
    {"the runner's file, EPERM", "EPERM", false, true, 0640, false, true},
    {"root on its read-only file", "ENOSYS", false, true, 0444, false, true},
    {"a user on a read-only file of its own", "ENOSYS", true, true, 0444, false, false},
    {"a user in a group that may write the file", "ENOSYS", true, false, 0664, true, true},
    {"a user in no group that may write the file", "ENOSYS", true, false, 0664, false, false},
    // glibc answers ENOSYS itself, from the bits; EPERM reaches symdef's own check.
    {"a user on a read-only file of its own, EPERM", "EPERM", true, true, 0444, false, false},
    {"a user in a group that may write the file, EPERM", "EPERM", true, false, 0664, true, true},
    {"a user in no group that may write the file, EPERM", "EPERM", true, false, 0664, false, false},
};

class NoFaccessat2 : public Symdef, public ::testing::WithParamInterface<WithoutFaccessat2> {};

TEST_P(NoFaccessat2, ChecksTheRightToWriteWithoutFaccessat2)
{
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    if (portable_calls)
        GTEST_SKIP() << "the portable calls make no faccessat2 call to fail";
    const WithoutFaccessat2& c = GetParam();
    if (c.as_a_user && !is_root())
        GTEST_SKIP() << "needs root, to run as the user nobody in a folder of its own";
    if (c.mode == 0444 && !is_root())
        GTEST_SKIP() << "needs root, whom a read-only mode does not stop";
    listing_and_old_definitions();
    RunOptions options;
    if (c.as_a_user) {
        ASSERT_EQ(chown(dir.c_str(), nobody, nogroup), 0);
        // The user's own file is of the user's group, so that the new file
        // can be given it and only the right to write decides.
        uid_t owner = c.users_own_file ? nobody : 0;
        gid_t group = c.users_own_file ? nogroup : unmapped_group;
        ASSERT_EQ(chown((dir / "prog.noi").c_str(), owner, group), 0);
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
}

INSTANTIATE_TEST_SUITE_P(WithoutFaccessat2, NoFaccessat2, ::testing::ValuesIn(without_faccessat2),
                         row_name<WithoutFaccessat2>);

// A file system without ACLs (ramfs) takes the permission bits alone: the
// file is replaced whole there, not written in place.
TEST_F(Rights, ReplacesTheFileWholeOnAFileSystemWithoutAcls)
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

// A read-only definition file is refused and kept on Windows, even by a run
// that may open it (an administrator's; root's under Wine), and the new file
// is removed.
#ifdef SYMDEF_LAUNCHER
TEST_F(Rights, RefusesAReadOnlyFileOnWindows)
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
TEST_F(Rights, KeepsTheAttributesOfTheDefinitionFileOnWindows)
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
