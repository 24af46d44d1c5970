// Shared sticky folders such as /tmp: links and other users' files there
// are followed and opened only as Linux's fs.protected_* settings let a
// shell redirection do it.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <ostream>

namespace {

// A root run in a shared sticky folder such as /tmp follows a link to a
// file not made yet only as Linux does with fs.protected_symlinks on: where
// the run's user or the folder's owner owns the link, at every hop, and
// whether the link is the name's last part, one inside another link's text,
// or one in the base name itself. Linux guards only a name's last part: a
// listing is read through a link on the way at any setting.
enum class Hop {
    last,              // shared/prog.noi is the link, to ../secret/new.noi
    one_hop_on,        // shared/prog.noi, the run's own, leads to the link hop/next
    inside_link_text,  // shared/prog.noi, the run's own, leads to hop/next/new.noi
    in_base_name,      // the base name is hop/next/prog, where hop/next leads to ../secret
};

struct LinkToANewFile {
    const char* name;
    uid_t link_owner;
    uid_t folder_owner;
    unsigned folder_mode;
    Hop hop;
    const char* setting;  // fs.protected_symlinks
    const char* refusal;  // the message, or null where the link is followed
};

const char* const refused = "symdef: cannot create 'shared/prog.noi': Permission denied\n";

const LinkToANewFile links_to_new_files[] = {
    {"another user's link", nobody, 0, 01777, Hop::last, "0", refused},
    {"another user's link, one hop on", nobody, 0, 01777, Hop::one_hop_on, "0", refused},
    {"another user's link inside a link's text", nobody, 0, 01777, Hop::inside_link_text, "0",
     refused},
    {"another user's link inside a link's text, the kernel guarding", nobody, 0, 01777,
     Hop::inside_link_text, "1", refused},
    {"another user's link in the base name", nobody, 0, 01777, Hop::in_base_name, "0",
     "symdef: cannot create 'hop/next/prog.noi': Permission denied\n"},
    {"another user's link in the base name, the kernel guarding", nobody, 0, 01777,
     Hop::in_base_name, "1", "symdef: cannot create 'hop/next/prog.noi': Permission denied\n"},
    {"the run's own link", 0, 0, 01777, Hop::last, "0", nullptr},
    {"the run's own link inside a link's text", 0, 0, 01777, Hop::inside_link_text, "0", nullptr},
    {"the folder owner's link", nobody, nobody, 01777, Hop::last, "0", nullptr},
    {"the folder owner's link in the base name", nobody, nobody, 01777, Hop::in_base_name, "0",
     nullptr},
    {"a folder that is not sticky", nobody, 0, 0777, Hop::last, "0", nullptr},
    {"a sticky folder that others may not write in", nobody, 0, 01775, Hop::last, "0", nullptr},
};

class StickyLink : public Symdef, public ::testing::WithParamInterface<LinkToANewFile> {};

TEST_P(StickyLink, FollowsALinkToANewFileInAStickyFolderOnlyAsTheKernelWould)
{
    if (windows_program)
        GTEST_SKIP() << "sticky folders are POSIX";
    if (!is_root())
        GTEST_SKIP() << "needs root, for links of two users";
    const LinkToANewFile& c = GetParam();
    // Where the kernel follows every link, the rule is symdef's own.
    KernelSetting symlinks("protected_symlinks", c.setting);
    if (!symlinks.set())
        GTEST_SKIP() << "cannot set fs.protected_symlinks here";
    fs::create_directory(dir / "secret");
    set_mode(dir / "secret", 0700);
    fs::create_directory(dir / "shared");
    fs::create_directory(dir / "hop");
    write_file(dir / "shared/prog.lst", one_symbol);
    const bool in_base_name = c.hop == Hop::in_base_name;
    const fs::path link = dir / (c.hop == Hop::last ? "shared/prog.noi" : "hop/next");
    const fs::path result = dir / (in_base_name ? "secret/prog.noi" : "secret/new.noi");
    switch (c.hop) {
    case Hop::last:
        fs::create_symlink("../secret/new.noi", link);
        break;
    case Hop::one_hop_on:
        fs::create_symlink("../secret/new.noi", link);
        fs::create_symlink("../hop/next", dir / "shared/prog.noi");
        break;
    case Hop::inside_link_text:
        fs::create_symlink("../secret", link);
        fs::create_symlink("../hop/next/new.noi", dir / "shared/prog.noi");
        break;
    case Hop::in_base_name:
        fs::rename(dir / "shared/prog.lst", dir / "secret/prog.lst");
        fs::create_symlink("../secret", link);
        break;
    }
    // The link's group is never its owner's number, as on macOS, where a
    // user's group (staff) never is: the rule reads the owner.
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner == 0 ? nogroup : 0), 0);
    const fs::path folder = link.parent_path();
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    set_mode(folder, c.folder_mode);
    Outcome r = run({in_base_name ? "hop/next/prog" : "shared/prog"});
    EXPECT_EQ(r.status, c.refusal ? 1 : 0);
    EXPECT_EQ(r.err, c.refusal ? c.refusal : "");
    EXPECT_EQ(fs::exists(result), !c.refusal);
    if (!c.refusal) {
        EXPECT_EQ(read_file(result), its_definition);
    }
}

INSTANTIATE_TEST_SUITE_P(StickyLinks, StickyLink, ::testing::ValuesIn(links_to_new_files),
                         row_name<LinkToANewFile>);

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
    if (portable_calls && !c.message.empty())
        GTEST_SKIP() << "the guards of fs.protected_* are Linux's; the portable calls open such a "
                        "file as anywhere else";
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
    const char* name;
    const char* protected_symlinks;
    std::string message;  // the kernel refuses the link itself where it is on
};

const PlantedLink planted_links[] = {
    {"protected_symlinks at 0", "0",
     "symdef: cannot create 'shared/prog.noi': Permission denied\n"},
    {"protected_symlinks at 1", "1",
     "symdef: cannot replace 'shared/prog.noi': Permission denied\n"},
};

class StickyPlantedLink : public Symdef, public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(StickyPlantedLink, MakesNothingThroughALinkPlantedInAStickyFolder)
{
    if (windows_program)
        GTEST_SKIP() << "sticky folders are POSIX";
    if (!is_root())
        GTEST_SKIP() << "needs root, for files of two users and the kernel's settings";
    const PlantedLink& c = GetParam();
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
    auto plant = [&] {
        fs::create_symlink(dir / "secret/made", dir / "shared/planted");
        ASSERT_EQ(lchown((dir / "shared/planted").c_str(), nobody, nogroup), 0);
        fs::rename(dir / "shared/planted", dir / "shared/prog.noi");
    };
    Outcome r;
    std::string why;
    bool ran = run_symdef_stopped_at(dir, {"shared/prog"}, {once_the_file_is_found(plant)}, r, why);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(fs::is_empty(dir / "secret"));
    expect_old_definitions(dir / "shared/other.noi");
}

INSTANTIATE_TEST_SUITE_P(Settings, StickyPlantedLink, ::testing::ValuesIn(planted_links),
                         row_name<PlantedLink>);

}  // namespace
