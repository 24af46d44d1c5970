// What reaches the disk before a run succeeds: the new file's data before it
// takes the name, and the name's new entry before the run ends; a file
// written in place, or made at its name, too. A FIFO or a device is asked
// nothing that a shell redirection does not ask. Under Wine, a Windows
// program's FlushFileBuffers is an fsync of its own process, which strace
// sees; the rename is the Wine server's, which it does not trace.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace {

// What the name prog.noi is before the run.
enum class Target {
    none_yet,
    replaced,        // a file of one name
    behind_a_link,   // a link to sub/real.noi, a file of one name
    two_names,       // written in place
    append_only,     // none yet, in an append-only folder: made at its name
    fifo,            // with a reader
    device,          // a link to /dev/null
};

bool needs_append_only_folder(Target target)
{
    return target == Target::append_only;
}

// Why strace cannot make the calls of this row's run fail here, or null; a
// Windows program's under Wine only where the row is one for Windows too.
const char* why_not_traced(bool for_windows)
{
    if (!windows_program)
        return why_calls_cannot_be_injected();
    if (!for_windows)
        return "Windows gives a program no call that forces a folder's entries to disk, and Wine "
               "shows a Unix FIFO, link or device to a Windows program as it likes";
    if (!shell("command -v strace >/dev/null"))
        return "needs strace (Debian package strace)";
    return nullptr;
}

// Why the target cannot be set up here, or null.
const char* why_target_cannot_be_had(Target target, const fs::path& dir)
{
    if (!needs_append_only_folder(target))
        return nullptr;
    if (portable_calls)
        return "an append-only folder is told by Linux's statx; the portable calls read the "
               "file flags of systems that have them";
    return why_no_append_only_folder(dir);
}

// Why a row for the target cannot run here, or null.
const char* why_row_cannot_run(bool for_windows, Target target, const fs::path& dir)
{
    const char* why = why_not_traced(for_windows);
    return why ? why : why_target_cannot_be_had(target, dir);
}

void prepare(Target target, const fs::path& dir)
{
    write_file(dir / "prog.lst", one_symbol);
    switch (target) {
    case Target::none_yet:
    case Target::append_only:
        break;
    case Target::replaced:
        write_old_definitions(dir / "prog.noi");
        break;
    case Target::behind_a_link:
        fs::create_directory(dir / "sub");
        write_old_definitions(dir / "sub" / "real.noi");
        fs::create_symlink("sub/real.noi", dir / "prog.noi");
        break;
    case Target::two_names:
        write_old_definitions(dir / "prog.noi");
        fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
        break;
    case Target::fifo:
        ASSERT_EQ(mkfifo((dir / "prog.noi").c_str(), 0600), 0);
        break;
    case Target::device:
        fs::create_symlink("/dev/null", dir / "prog.noi");
        break;
    }
}

// Runs symdef on prog under strace, with `strace_options` added, in the folder
// made append-only where the target asks for it; a FIFO at the name is read
// meanwhile, and what came through it is `fed`.
Outcome run_traced(const fs::path& dir, Target target, const std::vector<std::string>& strace_options,
                   std::string& fed)
{
    RunOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    options.wrapper.insert(options.wrapper.end(), strace_options.begin(), strace_options.end());
    int reader = target == Target::fifo ? open((dir / "prog.noi").c_str(), O_RDONLY | O_NONBLOCK)
                                        : -1;
    const std::string folder = "'" + dir.string() + "'";
    if (needs_append_only_folder(target)) {
        EXPECT_TRUE(shell("chattr +a " + folder));
    }
    Outcome r = run_symdef(dir, {"prog"}, options);
    if (needs_append_only_folder(target)) {
        EXPECT_TRUE(shell("chattr -a " + folder));
    }
    fed = read_to_the_end(reader);
    return r;
}

// The calls of a trace made with -y that force data to disk or rename a
// definition file, in order: "fsync(file)" for a file whose name holds
// ".noi", "fsync(folder)" for dir or a folder in it, "rename"; the files of
// others (a Wine server's own) are left out.
std::string durability_calls(const fs::path& trace, const fs::path& dir)
{
    std::istringstream lines(read_file(trace));
    const std::string folder = "<" + fs::canonical(dir).string();
    std::string calls;
    for (std::string line; std::getline(lines, line);) {
        // Each line begins with the process's number, under -f.
        line.erase(0, line.find_first_not_of("0123456789 "));
        bool of_a_definition_file = line.find(".noi") != std::string::npos;
        bool in_the_folder = line.find(folder) != std::string::npos;
        std::string call;
        if (line.rfind("rename", 0) == 0 && of_a_definition_file)
            call = "rename";
        else if (line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0)
            call = of_a_definition_file ? "fsync(file)" : in_the_folder ? "fsync(folder)" : "";
        if (!call.empty())
            calls += (calls.empty() ? "" : " ") + call;
    }
    return calls;
}

struct Sequence {
    const char* name;
    Target target;
    const char* calls;
    // Or null, where the row is not one for Windows; its renames are the
    // Wine server's, which is traced only where a run happens to start it.
    const char* windows_calls;
};

const Sequence sequences[] = {
    {"a new file", Target::none_yet, "fsync(file) rename fsync(folder)", "fsync(file)"},
    {"a file replaced", Target::replaced, "fsync(file) rename fsync(folder)", "fsync(file)"},
    {"a file behind a link", Target::behind_a_link, "fsync(file) rename fsync(folder)", nullptr},
    {"a file with two names, written in place", Target::two_names, "fsync(file)", "fsync(file)"},
    {"a file made at its name in an append-only folder", Target::append_only,
     "fsync(file) fsync(folder)", nullptr},
    {"a FIFO", Target::fifo, "", nullptr},
    {"a device", Target::device, "", nullptr},
};

class ToDisk : public Symdef, public ::testing::WithParamInterface<Sequence> {};

TEST_P(ToDisk, ForcesTheDataToDiskBeforeTheNameAndTheNameBeforeTheEnd)
{
    const Sequence& c = GetParam();
    if (const char* why = why_row_cannot_run(c.windows_calls != nullptr, c.target, dir))
        GTEST_SKIP() << why;
    prepare(c.target, dir);
    const fs::path trace = dir.string() + ".trace";
    std::string fed;
    Outcome r = run_traced(dir, c.target,
                           {"-y", "-o", trace.string(), "-e",
                            windows_program ? "trace=fsync,fdatasync"
                                            : "trace=fsync,fdatasync,rename,renameat,renameat2"},
                           fed);
    std::string calls = durability_calls(trace, dir);
    fs::remove(trace);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls, windows_program ? c.windows_calls : c.calls);
    if (c.target == Target::fifo) {
        EXPECT_EQ(fed, its_definition);
    } else if (c.target == Target::behind_a_link) {
        EXPECT_EQ(read_file(dir / "sub" / "real.noi"), its_definition);
    } else if (c.target != Target::device) {
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, ToDisk, ::testing::ValuesIn(sequences), row_name<Sequence>);

enum class Leaves { no_file, the_old_file, the_result };

// The system's words for EIO, on Windows Wine's (ERROR_NOT_READY).
const std::string input_output_error = windows_program ? "Not ready" : "Input/output error";
const std::string not_on_disk =
    "symdef: 'prog.noi' holds the new definitions, but a power cut may yet take them\n";

struct FailingSync {
    const char* name;
    Target target;
    int nth;            // the run's fsync that fails
    const char* error;  // as strace names it
    int status;
    std::string message;
    Leaves leaves;
    bool for_windows;
};

const FailingSync failing_syncs[] = {
    {"the new file's, replacing, EIO", Target::replaced, 1, "EIO", 1,
     "symdef: cannot write 'prog.noi': " + input_output_error + "\n", Leaves::the_old_file, true},
    {"the new file's, replacing, ENOSPC", Target::replaced, 1, "ENOSPC", 1,
     "symdef: cannot write 'prog.noi': No space left on device\n", Leaves::the_old_file, true},
    {"the new file's, making one", Target::none_yet, 1, "EIO", 1,
     "symdef: cannot write 'prog.noi': " + input_output_error + "\n", Leaves::no_file, true},
    {"a file written in place", Target::two_names, 1, "EIO", 1,
     "symdef: cannot write 'prog.noi': " + input_output_error + "\n", Leaves::the_result, true},
    {"a file made at its name", Target::append_only, 1, "ENOSPC", 1,
     "symdef: cannot write 'prog.noi': No space left on device\n", Leaves::the_result, false},
    {"the folder's, once replaced", Target::replaced, 2, "EIO", 1,
     "symdef: cannot sync 'prog.noi': Input/output error\n" + not_on_disk, Leaves::the_result,
     false},
    {"the folder's, once made at its name", Target::append_only, 2, "EIO", 1,
     "symdef: cannot sync 'prog.noi': Input/output error\n" + not_on_disk, Leaves::the_result,
     false},
    {"the folder's, which its file system cannot force", Target::replaced, 2, "EINVAL", 0, "",
     Leaves::the_result, false},
};

class FailedSync : public Symdef, public ::testing::WithParamInterface<FailingSync> {};

TEST_P(FailedSync, ReportsAFailureToForceToDisk)
{
    const FailingSync& c = GetParam();
    if (const char* why = why_row_cannot_run(c.for_windows, c.target, dir))
        GTEST_SKIP() << why;
    prepare(c.target, dir);
    const fs::path trace = dir.string() + ".trace";
    std::string fed;
    Outcome r = run_traced(dir, c.target,
                           {"-o", trace.string(), "-e", "trace=fsync", "-e",
                            "inject=fsync:error=" + std::string(c.error) +
                                ":when=" + std::to_string(c.nth)},
                           fed);
    EXPECT_NE(read_file(trace).find("(INJECTED)"), std::string::npos);
    fs::remove(trace);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    std::vector<std::string> left = {"prog.lst"};
    if (c.leaves != Leaves::no_file)
        left.push_back("prog.noi");
    if (c.target == Target::two_names)
        left.insert(left.begin(), "other.noi");
    EXPECT_EQ(files(), left);
    if (c.leaves == Leaves::the_old_file) {
        expect_old_definitions(dir / "prog.noi");
    } else if (c.leaves == Leaves::the_result) {
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    }
}

INSTANTIATE_TEST_SUITE_P(Syncs, FailedSync, ::testing::ValuesIn(failing_syncs),
                         row_name<FailingSync>);

// A folder that the run may write in and search but not read cannot be
// asked to force its entries to disk: the run succeeds as before.
TEST(UnreadableFolder, ReplacesAFileInAFolderThatMayNotBeRead)
{
    if (windows_program)
        GTEST_SKIP() << "the folder's rights are set the POSIX way";
    if (portable_calls)
        GTEST_SKIP() << "the portable calls open a folder for reading, which this one refuses";
    if (!is_root())
        GTEST_SKIP() << "needs root, to run as the user nobody in a folder that it may not read";
    fs::path dir = make_temporary_directory();
    write_file(dir / "prog.lst", one_symbol);
    set_mode(dir / "prog.lst", 0644);
    write_old_definitions(dir / "prog.noi");
    ASSERT_EQ(chown(dir.c_str(), nobody, nogroup), 0);
    ASSERT_EQ(chown((dir / "prog.noi").c_str(), nobody, nogroup), 0);
    set_mode(dir, 0300);
    RunOptions options;
    options.unprivileged = true;
    Outcome r = run_symdef(dir, {"prog"}, options);
    set_mode(dir, 0700);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    fs::remove_all(dir);
}

}  // namespace
