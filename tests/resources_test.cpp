// Runs that lack something: descriptors, room for the file, a standard
// stream. Each failure is reported, and the old definition file is kept.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ostream>

namespace {

// The tests of this file that need no table.
class ResourceLimits : public Symdef {};

std::string many_symbols()
{
    std::string listing;
    for (int i = 0; i < 1000; ++i)
        listing += "S" + std::to_string(i) + " NUMBER " + std::to_string(i) + "\n";
    return listing;
}

// One lack: what it sets up and runs in a folder that holds prog.lst with one
// symbol and an old prog.noi, unless `new_file`.
struct Lack {
    const char* name;
    bool new_file;
    Outcome (*run)(const fs::path& dir);
    int status;
    int signal;
    std::string message;
    bool through_proc = false;  // a link into /proc, which the portable calls cannot tell
};

std::ostream& operator<<(std::ostream& out, const Lack& lack)
{
    return out << lack.name;
}

Outcome with_descriptors(const fs::path& dir, rlim_t limit)
{
    RunOptions options;
    options.descriptor_limit = limit;
    return run_symdef(dir, {"prog"}, options);
}

const Lack lacks[] = {
    // The standard streams, the listing, prog.noi: no descriptor for its folder.
    {"DescriptorsForAnExistingFile", false, [](const fs::path& dir) { return with_descriptors(dir, 5); },
     1, 0, "symdef: cannot replace 'prog.noi': Too many open files\n"},
    // The standard streams, the listing, the folder: none for the new file.
    {"DescriptorsForANewFile", true, [](const fs::path& dir) { return with_descriptors(dir, 5); }, 1,
     0, "symdef: cannot create 'prog.noi': Too many open files\n"},
    {"DescriptorsForANewFilesFolder", true,
     [](const fs::path& dir) { return with_descriptors(dir, 4); }, 1, 0,
     "symdef: cannot create 'prog.noi': Too many open files\n"},
    {"FileSize", false,
     [](const fs::path& dir) {
         write_file(dir / "prog.lst", many_symbols());
         RunOptions options;
         options.file_size_limit = 4096;
         return run_symdef(dir, {"prog"}, options);
     },
     1, 0, "symdef: cannot write 'prog.noi': File too large\n"},
    {"StandardErrorToABrokenPipe", false,
     [](const fs::path& dir) {
         write_file(dir / "prog.lst", many_symbols());
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         close(ends[0]);
         RunOptions options;
         options.file_size_limit = 4096;
         options.standard_error = ends[1];
         Outcome r = run_symdef(dir, {"prog"}, options);
         close(ends[1]);
         return r;
     },
     -1, SIGPIPE, ""},
    // A closed stream named by a file fails as a folder would, rather than
    // read as empty or take the definitions away.
    {"ClosedStandardInputAsTheListing", false,
     [](const fs::path& dir) {
         fs::remove(dir / "prog.lst");
         fs::create_symlink("/dev/stdin", dir / "prog.lst");
         RunOptions options;
         options.closed_streams = {0};
         return run_symdef(dir, {"prog"}, options);
     },
     1, 0, "symdef: cannot read 'prog.lst': Is a directory\n"},
    {"ClosedStandardOutputAsTheDefinitionFile", true,
     [](const fs::path& dir) {
         fs::create_symlink("/dev/stdout", dir / "prog.noi");
         RunOptions options;
         options.closed_streams = {1};
         return run_symdef(dir, {"prog"}, options);
     },
     1, 0, "symdef: cannot replace 'prog.noi': Is a directory\n"},
    // No memory for the conversion's buffers: the definitions are what fails.
    {"MemoryForTheConversion", false,
     [](const fs::path& dir) {
         RunOptions options;
#ifdef SYMDEF_FAILING_MALLOC
         // The sanitizer build wants its own library first; this one serves
         // small requests from it.
         options.environment = {"LD_PRELOAD=" SYMDEF_FAILING_MALLOC,
                                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
#endif
         return run_symdef(dir, {"prog"}, options);
     },
     1, 0, "symdef: cannot write 'prog.noi': Cannot allocate memory\n"},
    // A link into /proc to a file that has no name left.
    {"DefinitionFileWithoutAName", true,
     [](const fs::path& dir) {
         fs::create_symlink("/dev/stdout", dir / "prog.noi");
         int deleted = open((dir / "deleted").c_str(), O_WRONLY | O_CREAT, 0600);
         fs::remove(dir / "deleted");
         RunOptions options;
         options.standard_output = deleted;
         Outcome r = run_symdef(dir, {"prog"}, options);
         close(deleted);
         return r;
     },
     1, 0, "symdef: cannot replace 'prog.noi': No such file or directory\n", true},
};

class Resources : public Symdef, public ::testing::WithParamInterface<Lack> {};

TEST_P(Resources, ReportsTheLackAndKeepsTheOldFile)
{
    const Lack& c = GetParam();
    if (windows_program)
        GTEST_SKIP() << "these lacks are set up the POSIX way";
    if (c.through_proc && portable_calls)
        GTEST_SKIP() << "links into /proc are told apart by Linux's openat2, which the portable calls do without";
    write_file(dir / "prog.lst", one_symbol);
    if (!c.new_file)
        write_old_definitions(dir / "prog.noi");
    Outcome r = c.run(dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.err, c.message);
    if (!c.new_file)
        expect_old_definitions(dir / "prog.noi");
    for (const std::string& name : files())
        EXPECT_FALSE(is_temporary(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Lacks, Resources, ::testing::ValuesIn(lacks),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptors that run out at any step, the temporary file's included, are a
// failure to report with the old file kept, never a reason to write it in
// place: under a file size limit that the result exceeds, a write in place
// would leave a cut result.
class DescriptorLimit : public Symdef, public ::testing::WithParamInterface<int> {};

TEST_P(DescriptorLimit, KeepsTheOldFileWhateverStepTheDescriptorsRunOutAt)
{
    if (windows_program)
        GTEST_SKIP() << "these lacks are set up the POSIX way";
    write_file(dir / "prog.lst", many_symbols());
    write_old_definitions(dir / "prog.noi");
    RunOptions options;
    options.descriptor_limit = static_cast<rlim_t>(GetParam());
    options.file_size_limit = 4096;
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == "symdef: cannot replace 'prog.noi': Too many open files\n" ||
                r.err == "symdef: cannot write 'prog.noi': File too large\n")
        << r.err;
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// From the fewest descriptors that a run can start with to enough for every step.
INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimit, ::testing::Range(4, 13),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "_descriptors";
                         });

// A file system without an inode left for the temporary file: the failure
// is reported, and the old file kept.
TEST_F(ResourceLimits, KeepsTheOldFileWhereNoInodeIsLeft)
{
    if (const char* why = why_mounts_cannot_be_made())
        GTEST_SKIP() << why;
    listing_and_old_definitions();
    // Its folder, the listing and the old file take the three inodes.
    Outcome r = run_on_a_mounted_file_system(dir, "tmpfs", "size=1m,nr_inodes=3");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot replace 'mounted/prog.noi': No space left on device\n");
    expect_old_definitions(dir / "result.noi");
    EXPECT_EQ(read_file(dir / "left"), "prog.lst\nprog.noi\n");
}

// A small file system mounted on a folder in dir, in the test's own mount
// namespace, where a Windows program's server sees it too; unmounted when it
// goes.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& options) : at_(at)
    {
        fs::create_directory(at);
        mounted_ = shell("mount -t tmpfs -o " + options + " symdef-test '" + at.string() +
                         "' 2>/dev/null");
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk()
    {
        if (mounted_)
            shell("umount -l '" + at_.string() + "'");
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_;
};

// A full disk, where the new file is made or where it is written, is told
// in the same words on every system, and the old file is kept.
struct FullDisk {
    const char* name;
    const char* options;  // of the tmpfs
    std::string listing;
    std::string message;
};

void PrintTo(const FullDisk& c, std::ostream* os)
{
    *os << c.name;
}

// Built once the tests run, as the harness's strings are then made.
std::vector<FullDisk> full_disks()
{
    return {
        // Its folder, the listing and the old file take the three inodes.
        {"NoInodeForTheNewFile", "size=1m,nr_inodes=3", one_symbol,
         "symdef: cannot replace 'disk/prog.noi': No space left on device\n"},
        // The listing and the old file take 11 of the 16 pages.
        {"NoRoomForTheDefinitions", "size=64k", repeat("S1234 CODE 1234H\n", 2500),
         "symdef: cannot write 'disk/prog.noi': No space left on device\n"},
    };
}

class OnAFullDisk : public Symdef, public ::testing::WithParamInterface<FullDisk> {};

TEST_P(OnAFullDisk, SaysNoSpaceIsLeftAndKeepsTheOldFile)
{
    const FullDisk& c = GetParam();
#ifdef SYMDEF_WRAPPER
    GTEST_SKIP() << "the 32-bit Windows build runs in a mount namespace of its own";
#endif
#ifdef SYMDEF_EMULATED
    GTEST_SKIP() << "the mounts are left to the native build";
#endif
    if (!is_root())
        GTEST_SKIP() << "needs root, to mount a file system";
    SmallDisk disk(dir / "disk", c.options);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(dir / "disk/prog.lst", c.listing);
    write_old_definitions(dir / "disk/prog.noi");
    Outcome r = run({"disk/prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    expect_old_definitions(dir / "disk/prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"disk", "disk/prog.lst", "disk/prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(Disks, OnAFullDisk, ::testing::ValuesIn(full_disks()),
                         [](const ::testing::TestParamInfo<FullDisk>& info) {
                             return std::string(info.param.name);
                         });

struct Closing {
    const char* name;
    std::vector<int> closed;
};

const Closing closings[] = {
    {"standard input", {0}},
    {"standard output", {1}},
    {"standard error", {2}},
    {"standard input and error", {0, 2}},
    {"all three", {0, 1, 2}},
};

class ClosedStreams : public Symdef, public ::testing::WithParamInterface<Closing> {};

TEST_P(ClosedStreams, ConvertsWithStandardStreamsClosed)
{
    if (windows_program)
        GTEST_SKIP() << "Wine decides what a closed stream becomes for a Windows program";
    listing_and_old_definitions();
    RunOptions options;
    options.closed_streams = GetParam().closed;
    EXPECT_EQ(run_symdef(dir, {"prog"}, options).status, 0);
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStreams, ::testing::ValuesIn(closings), row_name<Closing>);

// No file of the run may take a closed stream's number, where a message or a
// library's output would land in it.
TEST_F(ResourceLimits, GivesClosedStreamsAFolder)
{
    if (windows_program)
        GTEST_SKIP() << "Wine decides what a closed stream becomes for a Windows program";
    write_old_definitions(dir / "prog.noi");
    RunOptions options;
    options.closed_streams = {0, 1, 2};
    Outcome r = hold_mid_conversion(
        dir, 0,
        [](const fs::path&, pid_t child) {
            for (int fd = 0; fd <= 2; ++fd) {
                fs::path stream = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
                EXPECT_EQ(fs::read_symlink(stream), "/") << fd;
            }
        },
        options);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), definitions_as_fed()));
}

// A pipe, a FIFO or a device is written in place: what the run wrote comes
// out of it.
class Pipe : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(Pipe, WritesToAPipeOrAFifoInPlace)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix FIFO or link to a Windows program as it likes";
    write_file(dir / "prog.lst", one_symbol);
    const bool fifo = GetParam();
    if (!fifo && portable_calls)
        GTEST_SKIP() << "links into /proc are told apart by Linux's openat2, which the portable calls do without";
    fs::remove(dir / "prog.noi");
    int ends[2] = {-1, -1};
    RunOptions options;
    if (fifo) {
        ASSERT_EQ(mkfifo((dir / "prog.noi").c_str(), 0600), 0);
        ends[0] = open((dir / "prog.noi").c_str(), O_RDONLY | O_NONBLOCK);
    } else {
        fs::create_symlink("/dev/stdout", dir / "prog.noi");
        ASSERT_EQ(pipe(ends), 0);
        options.standard_output = ends[1];
    }
    Started started = start_symdef(dir, {"prog"}, options);
    if (!fifo)
        close(ends[1]);
    Outcome r = wait_symdef(started);
    fcntl(ends[0], F_SETFL, 0);
    std::string out = read_to_the_end(ends[0]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(out, its_definition);
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(Pipes, Pipe, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "a FIFO" : "standard output to a pipe");
                         });

// A FIFO that no one reads yet is waited for, as a redirection waits, and
// then gets the definitions: the look neither fails at once nor opens it for
// reading, which would end the run by SIGPIPE once the look lets it go.
TEST_F(ResourceLimits, WaitsForTheReaderOfAFifoAsARedirectionWould)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix FIFO to a Windows program as it likes";
#ifdef SYMDEF_EMULATED
    GTEST_SKIP() << "qemu-user makes the run's calls with its own numbers, which /proc shows";
#endif
    write_file(dir / "prog.lst", one_symbol);
    ASSERT_EQ(mkfifo((dir / "prog.noi").c_str(), 0600), 0);
    Started started = start_symdef(dir, {"prog"});
    bool waited = waits_in_an_open(started.child);
    std::string fed;
    if (waited) {
        fed = read_to_the_end(open((dir / "prog.noi").c_str(), O_RDONLY));
    } else {
        kill(started.child, SIGKILL);
    }
    Outcome r = wait_symdef(started);
    EXPECT_TRUE(waited) << "the run did not wait for a reader";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fed, its_definition);
}

TEST_F(ResourceLimits, ConvertsUnderASmallStackLimit)
{
    if (windows_program)
        GTEST_SKIP() << "a Windows program's stack is set in its header";
#ifdef SYMDEF_EMULATED
    GTEST_SKIP() << "qemu-user runs its own code on the limited stack too";
#endif
    write_file(dir / "prog.lst", many_symbols());
    write_old_definitions(dir / "prog.noi");
    RunOptions options;
    options.stack_limit = 64 * 1024;
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    std::string definitions;
    for (int i = 0; i < 1000; ++i)
        definitions += "DEF S" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), definitions));
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// A chroot whose root only root may read: an ordinary user's run there with
// standard input closed still converts, as it does with standard input open.
// Runs symdef in a chroot at `root`, made in a mount namespace, as the user
// `userspec` (uid:gid); the program and what it loads are bound in.
Outcome run_in_chroot(const fs::path& dir, const fs::path& root, const std::string& userspec,
                      const std::vector<std::string>& arguments, RunOptions options = {})
{
    // The folders that this system keeps as links to /usr stay links.
    std::string binds = "mount --rbind /proc \"$root/proc\" && "
                        "mount --bind \"$(dirname \"$1\")\" \"$root/program\"";
    fs::create_directory(root / "proc");
    fs::create_directory(root / "program");
    for (const char* top : {"usr", "bin", "lib", "lib32", "lib64", "libx32", "sbin"}) {
        const fs::path host = fs::path("/") / top;
        if (fs::is_symlink(host)) {
            fs::create_symlink(fs::read_symlink(host), root / top);
        } else if (fs::is_directory(host)) {
            fs::create_directory(root / top);
            binds += std::string(" && mount --bind /") + top + " \"$root/" + top + "\"";
        }
    }
    const std::string script = "root='" + root.string() + "'; " + binds +
                               " && program=\"/program/$(basename \"$1\")\" && shift && "
                               "exec chroot --userspec=" + userspec + " \"$root\" \"$program\" \"$@\"";
    options.wrapper = {"unshare", "--mount", "sh", "-c", script, "sh"};
    return run_symdef(dir, arguments, options);
}

// Whether a chroot can be made here; the reason where not.
bool can_make_a_chroot(std::string& why)
{
    if (windows_program)
        why = "a Windows program has no root folder to open";
#ifdef SYMDEF_EMULATED
    why = "qemu-user is not reached from inside a chroot";
#endif
    if (why.empty())
        why = why_mount_namespaces_fail("unshare");
    return why.empty();
}

// With Linux's calls the stand-in for a closed stream is the root folder
// found without reading it; the portable calls open it for reading, and
// where it may not be read, say so and stop before any file is touched.
TEST_F(ResourceLimits, ConvertsWithStandardInputClosedWhereTheRootCannotBeRead)
{
    std::string why;
    if (!can_make_a_chroot(why))
        GTEST_SKIP() << why;
    const fs::path root = dir / "root";
    fs::create_directories(root / "work");
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    ASSERT_EQ(chmod((root / "work").c_str(), 0777), 0);
    write_file(root / "work/prog.lst", one_symbol);
    RunOptions options;
    options.closed_streams = {0};
    Outcome r = run_in_chroot(dir, root, "65534:65534", {"work/prog"}, options);
    if (portable_calls) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "symdef: cannot open '/': Permission denied\n");
        EXPECT_FALSE(fs::exists(root / "work/prog.noi"));
        return;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(root / "work/prog.noi"), its_definition);
}

// A base name in the root folder itself: its folder is /.
class RootFolder : public Symdef, public ::testing::WithParamInterface<bool> {};

TEST_P(RootFolder, WritesADefinitionFileInTheRootFolder)
{
    std::string why;
    if (!can_make_a_chroot(why))
        GTEST_SKIP() << why;
    const fs::path root = dir / "root";
    const bool existing = GetParam();
    fs::create_directories(root);
    write_file(root / "prog.lst", one_symbol);
    if (existing)
        write_old_definitions(root / "prog.noi");
    Outcome r = run_in_chroot(dir, root, "0:0", {"/prog"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(root / "prog.noi"), its_definition);
}

INSTANTIATE_TEST_SUITE_P(RootFolders, RootFolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return test_name(info.param ? "an existing file" : "a new file");
                         });

// Base names of 251 bytes, so that the longest part of the name that leaves
// room for the temporary suffix (248 bytes) ends inside a character.
struct LongName {
    const char* name;
    std::string base;
    std::size_t kept;  // bytes of the name before the suffix
};

const LongName long_names[] = {
    {"characters of two bytes", "a" + repeat("\xC3\xA9", 125), 247},
    {"a character of four bytes at the cut",
     std::string(245, 'a') + "\xF0\x9F\x98\x80" + "bb", 245},
};

class LongTemporaryName : public Symdef, public ::testing::WithParamInterface<LongName> {};

TEST_P(LongTemporaryName, CutsALongTemporaryNameBeforeACharacter)
{
    const LongName& c = GetParam();
    ASSERT_EQ(c.base.size(), 251u);
    write_old_definitions(dir / (c.base + ".noi"));
    std::string temporary;
    Outcome r = hold_mid_conversion(
        dir, 0, [&](const fs::path& found, pid_t) { temporary = found.filename().string(); },
        {}, c.base);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(temporary.size(), c.kept + 7u) << temporary;
    EXPECT_EQ(temporary.compare(0, c.kept, c.base, 0, c.kept), 0);
    EXPECT_EQ(temporary[c.kept], '.');
}

INSTANTIATE_TEST_SUITE_P(TemporaryNames, LongTemporaryName, ::testing::ValuesIn(long_names),
                         row_name<LongName>);

TEST_F(ResourceLimits, ReplacesAFileWithANonUtf8NameOfTheLongestLength)
{
    if (windows_program)
        GTEST_SKIP() << "Windows names are not bytes";
    const std::string base = "s/" + std::string(249, '\x80');
    fs::create_directory(dir / "s");
    write_file(dir / (base + ".lst"), one_symbol);
    write_old_definitions(dir / (base + ".noi"));
    Outcome r = run({base});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / (base + ".noi")), its_definition);
    EXPECT_EQ(files(), (std::vector<std::string>{"s", base + ".lst", base + ".noi"}));
}

}  // namespace
