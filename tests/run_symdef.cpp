/*
 * Runs the symdef program as a child process under chosen conditions and gives the tests its exit
 * status, signal and output. start_symdef forks, prepares the child and executes the command line;
 * wait_symdef reaps it, reads its two output files and removes them, so a Started is waited for
 * once. The other runs build on this pair: they hold the program on a FIFO, stop it at a system
 * call with strace, answer its opens through fanotify or give it a mount of its own. Further
 * helpers say why such a run is impossible here, and the Symdef fixture gives a test its fresh
 * folder.
 */
#include "run_symdef.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

bool is_root()
{
    return geteuid() == 0;
}

// A file that cannot be opened reads as an empty string, just as an empty file does; callers that
// poll a trace strace has not made yet rely on this. Reading until read() returns no more also
// suits /proc files, whose reported size is 0.
std::string read_file(const fs::path& path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    char block[65536];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, block, sizeof block)) > 0)
        bytes.append(block, static_cast<std::size_t>(got));
    if (fd >= 0)
        close(fd);
    return bytes;
}

// An existing file is truncated and written in place, so it keeps its inode and mode. The stream
// is closed on return, and a failure to open or write goes unreported.
void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string repeat(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // Ends at the first differing byte or at the end of the shorter text: "ab" against "abc" gives
    // 2, where substr(2) of "ab" is still valid and empty.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected; from byte "
           << at << ": \"" << actual.substr(at, 40) << "\" where \"" << expected.substr(at, 40)
           << "\" was expected";
}

// The folders of a test process are named after it, so that a later one can
// tell and remove what a process that was killed left behind.
std::string scratch_name(const char* kind)
{
    // mkdtemp needs the six X's at the very end. The process ID stands between dashes, as in
    // symdef-test-4711-XXXXXX, because remove_what_ended_tests_left reads it back from there.
    return (fs::temp_directory_path() /
            ("symdef-" + std::string(kind) + "-" + std::to_string(getpid()) + "-XXXXXX"))
        .string();
}

fs::path make_temporary_directory()
{
    std::string pattern = scratch_name("test");
    // mkdtemp fills in the X's within the string itself, so the pattern is the folder's path
    // afterwards.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

// True when the command exits with 0. It goes through the shell, so callers put quotes around the
// paths they insert.
bool shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

namespace {

// Messages end in CR LF on a Windows console; the tests compare them in LF form.
std::string console_text(std::string text)
{
    if (windows_program) {
        // A CR is dropped just where an LF follows; a lone CR stays. The search starts again from
        // the front, so two CRs before an LF both go.
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.erase(at, 1);
    }
    return text;
}

// A copy of the program that the user nobody may run, wherever the build
// lies: a clone in a folder of mode 0700 is out of nobody's reach.
struct ProgramForAnyone {
    fs::path folder;
    fs::path program;
    ProgramForAnyone()
    {
        std::string pattern = scratch_name("program");
        // Both paths stay empty if no folder could be made.
        if (!mkdtemp(pattern.data()))
            return;
        folder = pattern;
        program = folder / fs::path(SYMDEF_PROGRAM).filename();
        fs::copy_file(SYMDEF_PROGRAM, program);
        // mkdtemp makes the folder with mode 0700; these bits make it 0755, so that nobody can
        // reach the program inside.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    ~ProgramForAnyone() { fs::remove_all(folder); }
};

std::string program_for_anyone()
{
    // Made at the first call and shared by later runs, then removed when the test process exits.
    // start_symdef calls this before it forks, so the copy belongs to the parent.
    static ProgramForAnyone copy;
    return copy.program.string();
}

// In the child, before the program starts; exits 126 where it cannot.
void prepare_child(const fs::path& dir, const Started& started, const RunOptions& options)
{
    // Soft and hard limit are set alike, so a program without privileges cannot raise it again.
    rlimit size_limit{options.file_size_limit, options.file_size_limit};
    rlimit no_core{0, 0};
    umask(options.file_mode_mask);
    if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &size_limit) != 0 ||
        setrlimit(RLIMIT_CORE, &no_core) != 0)
        _exit(126);
    int in_fd = open("/dev/null", O_RDONLY);
    // A descriptor given in the options takes the place of the output file; that file is then
    // never made, and wait_symdef reads it as empty.
    int out_fd = options.standard_output >= 0
                     ? options.standard_output
                     : open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = options.standard_error >= 0
                     ? options.standard_error
                     : open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0)
        _exit(126);
    // Only the standard streams are handed on, so that a descriptor limit
    // counts from 3, and descriptor 3 where the options give one.
    if (options.descriptor_3 >= 0 && dup2(options.descriptor_3, 3) < 0)
        _exit(126);
    // Closing a number that is not open does no harm. This also closes the inherited write end of
    // hold_mid_conversion's FIFO: if the child kept it, the program would be a writer of its own
    // listing and would never see its end.
    for (int fd = options.descriptor_3 >= 0 ? 4 : 3; fd < 1024; ++fd)
        close(fd);
    // Comes after the dup2 calls, which would open the standard streams again.
    for (int fd : options.closed_streams)
        close(fd);
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    for (int signal_number : options.ignored_signals)
        std::signal(signal_number, SIG_IGN);
    // The test's own signal mask is not the program's to inherit.
    sigset_t none;
    // The signal mask survives exec too, so a signal the test process has blocked would stay
    // blocked in the program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // RLIM_INFINITY here means that the inherited limit is left as it is, not that it is lifted;
    // the same holds for the descriptors below.
    rlimit stack_limit{options.stack_limit, options.stack_limit};
    if (options.stack_limit != RLIM_INFINITY && setrlimit(RLIMIT_STACK, &stack_limit) != 0)
        _exit(126);
    // Set after the streams are in place, since a low limit would make the opens and dup2 calls
    // above fail.
    rlimit descriptor_limit{options.descriptor_limit, options.descriptor_limit};
    if (options.descriptor_limit != RLIM_INFINITY &&
        setrlimit(RLIMIT_NOFILE, &descriptor_limit) != 0)
        _exit(126);
    // The groups go first and the user last: once setuid has given up root, the process may no
    // longer change its groups. An empty list drops root's supplementary groups. The limits are
    // set before this, while root may still raise them.
    if (options.unprivileged &&
        (setgroups(options.groups.size(), options.groups.data()) != 0 || setgid(nogroup) != 0 ||
         setuid(nobody) != 0))
        _exit(126);
    // A pending alarm survives exec and goes to whatever is executed first, the wrapper if there
    // is one.
    if (options.alarm_seconds != 0)
        alarm(options.alarm_seconds);
    // putenv stores the pointer and makes no copy. The strings belong to the options, which
    // outlive the exec.
    for (const std::string& variable : options.environment)
        putenv(const_cast<char*>(variable.c_str()));
}

}  // namespace

// Returns while the program still runs; the caller must hand the result to wait_symdef, or a
// zombie and two output files remain.
Started start_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options)
{
    // The command line grows from the outside in: the options' wrapper, the build's wrapper, the
    // launcher, the program, its arguments. The first word is the one execvp looks up in PATH.
    std::vector<std::string> words = options.wrapper;
#ifdef SYMDEF_WRAPPER
    words.push_back(SYMDEF_WRAPPER);
#endif
#ifdef SYMDEF_LAUNCHER
    words.push_back(SYMDEF_LAUNCHER);
#endif
    // A program named in the options wins even in an unprivileged run, and must then be one that
    // nobody can execute.
    words.push_back(!options.program.empty() ? options.program
                    : options.unprivileged   ? program_for_anyone()
                                             : SYMDEF_PROGRAM);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of words, which must not change from here until the
    // exec.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Numbers the runs of this process, so that two alive at once in one folder, such as a holder
    // and the run it hinders, write to different files.
    static int runs = 0;
    ++runs;
    // Beside the test's folder, whose files are what the test looks at.
    std::string outputs = dir.string() + "-" + std::to_string(runs);
    Started started{-1, outputs + ".stdout", outputs + ".stderr"};
    started.child = fork();
    if (started.child == 0) {
        // The child must not return into the test. It leaves through _exit, which runs no exit
        // handlers and flushes none of the parent's buffered output a second time; 127 tells that
        // the exec failed, 126 that the preparation did.
        prepare_child(dir, started, options);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return started;
}

namespace {

// qemu-user tells of a signal that ends the program it runs, on the
// program's standard error, as its last line; the program's own lines stay.
void drop_emulators_line(Outcome& outcome)
{
#ifdef SYMDEF_EMULATED
    // The line goes if it starts a line, names the very signal the run ended with and its newline
    // is the last byte. The search runs from the back, so an equal line further up is kept.
    const std::string line =
        "qemu: uncaught target signal " + std::to_string(outcome.signal) + " (";
    std::size_t at = outcome.err.rfind(line);
    if (outcome.signal != 0 && at != std::string::npos && (at == 0 || outcome.err[at - 1] == '\n') &&
        outcome.err.find('\n', at) == outcome.err.size() - 1)
        outcome.err.erase(at);
#else
    (void)outcome;
#endif
}

}  // namespace

Outcome wait_symdef(const Started& started)
{
    // If waitpid fails, this value counts as neither an exit nor a signal, and the outcome is
    // status -1 with signal 0.
    int status = -1;
    EXPECT_EQ(waitpid(started.child, &status, 0), started.child);
    // A run that exits has its code and signal 0; one ended by a signal has status -1 and the
    // signal's number.
    Outcome result{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                   console_text(read_file(started.out)), console_text(read_file(started.err))};
    drop_emulators_line(result);
    fs::remove(started.out);
    fs::remove(started.err);
    return result;
}

Outcome run_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                   const RunOptions& options)
{
    return wait_symdef(start_symdef(dir, arguments, options));
}

namespace {

// At 16 bytes a line this makes 16000 bytes, which fit in a Linux pipe's default 65536:
// hold_mid_conversion can write them in one go before symdef reads any.
constexpr int symbols_fed = 1000;

// WNOWAIT leaves the ended child to be reaped, so wait_symdef can still fetch its status. While
// the child runs, WNOHANG leaves si_pid at 0.
bool has_ended(pid_t child)
{
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT);
    return ended.si_pid != 0;
}

// The temporary file: the definition file's name, cut where it is long, a
// dot and six letters or digits.
fs::path find_temporary(const fs::path& folder, const std::string& definitions)
{
    // For "prog.noi.aB3xY9", 15 characters, the dot must be at index 8 and the first 8 characters
    // must begin the definition file's name. A cut name passes as well, because it is compared
    // over its own length.
    const std::size_t suffix = 7;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // The length is tested first, since the unsigned subtraction would wrap around for a
        // shorter name.
        if (name.size() <= suffix || name[name.size() - suffix] != '.' ||
            definitions.compare(0, name.size() - suffix, name, 0, name.size() - suffix) != 0)
            continue;
        if (std::all_of(name.end() - suffix + 1, name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            return entry.path();
    }
    return {};
}

}  // namespace

// What a run of hold_mid_conversion that is let finish should have written: one definition for
// each line fed, repeated ones included.
std::string definitions_as_fed()
{
    return repeat(its_definition, symbols_fed);
}

// Feeds the listing through a FIFO that is left open, so that symdef writes definitions but cannot
// finish, then calls meanwhile with the temporary file and the child. With signal 0 the feed is
// closed and the run completes; otherwise the signal is sent. The base may contain a folder, as in
// "out/prog".
Outcome hold_mid_conversion(const fs::path& dir, int signal_number,
                            const std::function<void(const fs::path&, pid_t)>& meanwhile,
                            const RunOptions& options, const std::string& base)
{
    fs::path listing = dir / (base + ".lst");
    // mkfifo refuses a name that is already taken.
    fs::remove(listing);
    EXPECT_EQ(mkfifo(listing.c_str(), 0600), 0);
    // Opened for reading and writing, a FIFO holds the test at no open: symdef
    // finds a writer at once, and sees the end only when the test closes it.
    int feed = open(listing.c_str(), O_RDWR);
    EXPECT_GE(feed, 0);
    Started started = start_symdef(dir, {base}, options);
    std::string part = repeat(one_symbol, symbols_fed);
    EXPECT_EQ(write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The temporary file shows that the definitions are being written.
    fs::path folder = listing.parent_path();
    std::string definitions = fs::path(base + ".noi").filename().string();
    fs::path temporary;
    // Looks every 10 ms for about 10 s. If no temporary file appears, the test fails but goes on,
    // and meanwhile gets an empty path.
    for (int tries = 0; tries < 1000 && (temporary = find_temporary(folder, definitions)).empty();
         ++tries)
        usleep(10000);
    EXPECT_FALSE(temporary.empty());
    if (meanwhile)
        meanwhile(temporary, started.child);
    if (signal_number == 0) {
        // Must come before the wait: with the feed open symdef would never reach the end of its
        // listing, and neither side would go on.
        close(feed);
        return wait_symdef(started);
    }
    // The feed stays open until the end, so that a signal handled later
    // (Wine's Ctrl-C) still meets the run in the middle.
    // A signal that cannot be sent would leave the run waiting for its feed.
    if (kill(started.child, signal_number) != 0) {
        ADD_FAILURE() << "cannot send signal " << signal_number << ": " << std::strerror(errno);
        close(feed);
        // The close after the wait then fails harmlessly instead of closing a number that may be
        // in use again.
        feed = -1;
    }
    Outcome r = wait_symdef(started);
    close(feed);
    return r;
}

namespace {

// Polls `ready` every 10 ms for at most 10 s, while the child runs.
bool wait_until(pid_t child, const std::function<bool()>& ready)
{
    // A child that ends first counts as not ready, even if the condition came true just before.
    for (int tries = 0; tries < 1000 && !has_ended(child); ++tries) {
        if (ready())
            return true;
        usleep(10000);
    }
    return false;
}

// The calls of `syscall` that the start-up of the program makes (the
// sanitizers' runtime reads links, for one), counted in a run that only
// prints the usage.
int calls_at_start(const fs::path& dir, const std::string& syscall)
{
    fs::path trace = dir.string() + ".start-trace";
    RunOptions options;
    // -qq keeps strace's attach and exit messages out of the trace, so that its lines can be
    // counted as calls.
    options.wrapper = {"strace", "-f", "-qq", "-e", "trace=" + syscall, "-o", trace.string()};
    run_symdef(dir, {}, options);
    std::string lines = read_file(trace);
    fs::remove(trace);
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
}

// The program that strace, started as `tracer`, runs: its only child.
pid_t traced_child(pid_t tracer)
{
    // The kernel lists the children's IDs separated by spaces, and stol reads the first. Returns 0
    // if there is none.
    const std::string task = std::to_string(tracer);
    std::string children = read_file("/proc/" + task + "/task/" + task + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
}

}  // namespace

// Stops the program at the given calls in turn and runs each stop's action while it stands still.
// Returns true if the stops all happened; otherwise why names the first one missed. If strace
// cannot be used, nothing is run and outcome stays untouched. The stops must name different system
// calls, as strace holds a run at one call of a kind.
bool run_symdef_stopped_at(const fs::path& dir, const std::vector<std::string>& arguments,
                           const std::vector<Stop>& stops, Outcome& outcome, std::string& why,
                           RunOptions options)
{
    if (const char* reason = why_calls_cannot_be_injected()) {
        why = reason;
        return false;
    }
    // The trace tells when each stop has happened: a process in a tracer's
    // stop looks the same before it.
    fs::path trace = dir.string() + ".trace";
    // LeakSanitizer cannot work under ptrace, in the sanitizer build.
    std::string traced;
    std::vector<std::string> tracer = {"strace", "-f", "-qq", "-o", trace.string()};
    for (const Stop& stop : stops) {
        // strace counts from the start of the program: with 3 such calls at start-up and nth 2,
        // the stop is at call 5.
        std::string when = std::to_string(calls_at_start(dir, stop.syscall) + stop.nth);
        traced += (traced.empty() ? "trace=" : ",") + stop.syscall;
        tracer.insert(tracer.end(),
                      {"-e", "inject=" + stop.syscall + ":signal=SIGSTOP:when=" + when});
    }
    tracer.insert(tracer.end(), {"-e", traced, "-E", "ASAN_OPTIONS=detect_leaks=0"});
    // A wrapper from the options stays outermost. It must exec strace rather than fork it, because
    // traced_child looks for the program directly under started.child.
    options.wrapper.insert(options.wrapper.end(), tracer.begin(), tracer.end());
    Started started = start_symdef(dir, arguments, options);
    std::size_t stopped = 0;
    for (const Stop& stop : stops) {
        bool held = wait_until(started.child, [&] {
            const std::string lines = read_file(trace);
            const std::string stop_line = "--- stopped by SIGSTOP ---";
            std::size_t seen = 0;
            for (auto at = lines.find(stop_line); at != std::string::npos;
                 at = lines.find(stop_line, at + 1))
                ++seen;
            // Lines of earlier stops remain in the trace, so a new stop shows in the count: for
            // the second one, stopped is 1 and two lines are needed.
            return seen > stopped;
        });
        pid_t program = traced_child(started.child);
        if (held) {
            stop.meanwhile();
            ++stopped;
        } else if (why.empty()) {
            why = "strace did not stop symdef at " + stop.syscall;
        }
        // Sent even if no stop was seen, so that one that came late does not leave wait_symdef
        // waiting for ever.
        if (program != 0)
            kill(program, SIGCONT);
    }
    outcome = wait_symdef(started);
    fs::remove(trace);
    return stopped == stops.size();
}

bool run_symdef_stopped_at(const fs::path& dir, const std::vector<std::string>& arguments,
                           const std::string& syscall, const std::function<void()>& meanwhile,
                           Outcome& outcome, std::string& why, RunOptions options)
{
    return run_symdef_stopped_at(dir, arguments, {{syscall, meanwhile}}, outcome, why, options);
}

#ifdef SYMDEF_HOLD_OPEN
// The holder makes the file "held" once it has the other file open, and ends when let_go removes
// it. On false the holder has been killed and reaped already, so let_go must not follow.
bool hold_open(const fs::path& dir, const std::string& file, const std::string& shared,
               Started& holder)
{
    RunOptions options;
    options.program = SYMDEF_HOLD_OPEN;
    holder = start_symdef(dir, {file, "held", shared}, options);
    // At most about 30 s.
    for (int tries = 0; tries < 3000 && !fs::exists(dir / "held"); ++tries)
        usleep(10000);
    if (fs::exists(dir / "held"))
        return true;
    kill(holder.child, SIGKILL);
    wait_symdef(holder);
    return false;
}

void let_go(const fs::path& dir, const Started& holder)
{
    fs::remove(dir / "held");
    EXPECT_EQ(wait_symdef(holder).status, 0);
}
#endif

// Takes over the descriptor and closes it. On a pipe this returns once the last writer has closed
// its end, so the caller must have closed its own copy of that end.
std::string read_to_the_end(int fd)
{
    std::string bytes;
    char block[4096];
    for (ssize_t got; fd >= 0 && (got = read(fd, block, sizeof block)) > 0;)
        bytes.append(block, static_cast<std::size_t>(got));
    if (fd >= 0)
        close(fd);
    return bytes;
}

namespace {

bool asleep_in_an_open(const std::string& proc)
{
    std::string stat = read_file(proc + "/stat");
    // The state letter follows the program's name in parentheses. The name may itself hold ") ",
    // hence the search from the back.
    std::size_t state = stat.rfind(") ");
    // The line must begin with the call's number and a space; without the space, 25 would also
    // match 257.
    return state != std::string::npos && stat[state + 2] == 'S' &&
           read_file(proc + "/syscall").rfind(std::to_string(SYS_openat) + " ", 0) == 0;
}

}  // namespace

bool waits_in_an_open(pid_t process)
{
    const std::string proc = "/proc/" + std::to_string(process);
    for (int tries = 0; tries < 60; ++tries) {
        if (asleep_in_an_open(proc)) {
            // An open that merely takes a moment is over by the second look 50 ms later; one that
            // waits is still there.
            usleep(50000);
            if (asleep_in_an_open(proc))
                return true;
        }
        usleep(50000);
    }
    return false;
}

pid_t symdef_working_in(const fs::path& dir)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The kernel gives the resolved path, so dir must be absolute and free of symbolic links.
        // The name's prefix leaves out a tracer or shell working in the same folder.
        if (fs::read_symlink(entry.path() / "cwd", ignored) == dir &&
            read_file(entry.path() / "comm").rfind("symdef", 0) == 0)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// Finds the nth to give a Stop, by making a complete run under strace and looking for the first
// call whose line holds all the given parts. The run really changes the folder, so the caller has
// to set its files up again. Returns 0 if no call matches.
int nth_call_matching(const fs::path& dir, const std::vector<std::string>& arguments,
                      const std::string& syscall, const std::vector<std::string>& matching)
{
    fs::path trace = dir.string() + ".probe-trace";
    RunOptions options;
    options.wrapper = {"strace", "-f", "-qq", "-e", "trace=" + syscall, "-o", trace.string()};
    run_symdef(dir, arguments, options);
    std::istringstream lines(read_file(trace));
    fs::remove(trace);
    int calls = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(syscall + "(") == std::string::npos)
            continue;
        ++calls;
        if (std::all_of(matching.begin(), matching.end(), [&](const std::string& part) {
                // Start-up calls are taken off, as run_symdef_stopped_at adds them again: a match
                // at call 5 with 3 at start-up gives 2.
                return line.find(part) != std::string::npos;
            }))
            return calls - calls_at_start(dir, syscall);
    }
    return 0;
}

Stop once_the_file_is_found(const std::function<void()>& meanwhile)
{
    // The counts here and in the next two functions follow the order in which symdef makes its
    // calls, and have to change with it.
    return portable_calls ? Stop{"openat", meanwhile, 3} : Stop{"faccessat2", meanwhile};
}

Stop once_the_entry_is_found(const std::function<void()>& meanwhile)
{
    return portable_calls ? Stop{"openat", meanwhile, 4} : Stop{locating, meanwhile};
}

Stop once_the_look_is_done(const std::function<void()>& meanwhile, int hops)
{
    // With the portable calls each hop costs one more openat, so 2 hops make it the 7th; openat2
    // is stopped at its second call whatever the hops.
    return portable_calls ? Stop{"openat", meanwhile, 5 + hops} : Stop{"openat2", meanwhile, 2};
}

// Returns nullptr if calls can be injected, otherwise the reason, for the test to skip with.
const char* why_calls_cannot_be_injected()
{
    if (windows_program)
        return "strace traces only Linux programs";
#ifdef SYMDEF_EMULATED
    return "strace would trace the emulator";
#endif
    if (!shell("command -v strace >/dev/null"))
        return "needs strace (Debian package strace)";
    return nullptr;
}

fs::path full_device(const fs::path& dir)
{
    const fs::path own = dir / "full";
    // Device 1,7 is Linux's /dev/full, on which writes fail for lack of space. With a node of its
    // own in the folder, a test that replaces or removes it leaves the system's alone. mknod can
    // fail even for root, in a user namespace for one; the system's device then serves.
    if (is_root() && mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        return own;
    return "/dev/full";
}

const char* why_no_append_only_folder(const fs::path& folder)
{
    if (windows_program)
        return "file attributes are Linux's";
    std::string quoted = "'" + folder.string() + "'";
    // The attribute is set and taken off again, so a successful probe leaves the folder as it was.
    if (shell("chattr +a " + quoted + " 2>/dev/null && chattr -a " + quoted))
        return nullptr;
    return "needs chattr, a file system with file attributes and the right to set them (root "
           "outside a user namespace)";
}

// Tries the namespaces on the command true and returns an empty string if that works.
std::string why_unshare_fails(const std::string& unshare, const std::string& namespaces)
{
    std::string said;
    std::FILE* output = popen((unshare + " " + namespaces + " true 2>&1").c_str(), "r");
    if (!output)
        return std::string("cannot run unshare: ") + std::strerror(errno);
    char block[256];
    // Read to the end before pclose, so that the command is not cut off while it still writes its
    // message.
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, output)) > 0;)
        said.append(block, got);
    if (pclose(output) == 0)
        return "";
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    // The root of a chroot is not the root of the first process, where that
    // may be looked at.
    struct stat root, first;
    // If either stat fails, the comparison is left out and the message says nothing of a chroot.
    bool chroot = stat("/", &root) == 0 && stat("/proc/1/root", &first) == 0 &&
                  (root.st_dev != first.st_dev || root.st_ino != first.st_ino);
    return "unshare " + namespaces + " fails here" + (chroot ? ", in a chroot" : "") + ": " +
           (said.empty() ? "it says nothing" : said);
}

std::string why_mount_namespaces_fail(const std::string& unshare)
{
    if (!is_root())
        return "needs root, to mount a file system in a mount namespace of its own";
    return why_unshare_fails(unshare, "--mount");
}

const char* why_mounts_cannot_be_made()
{
    if (windows_program)
        return "file systems are mounted the Linux way";
#ifdef SYMDEF_EMULATED
    return "the mounts are left to the native build";
#endif
    // Found out once for the process; being static, the string also keeps the returned pointer
    // valid.
    static const std::string why = why_mount_namespaces_fail("unshare");
    return why.empty() ? nullptr : why.c_str();
}

Outcome run_on_a_mounted_file_system(const fs::path& dir, const std::string& type,
                                     const std::string& options)
{
    fs::create_directory(dir / "mounted");
    // The mount vanishes with its namespace when the shell ends, so whatever the test looks at is
    // left in dir: the inode before and after, the names in the mount and a copy of the result.
    // "$@" is symdef's command line, and its status is kept past the commands that follow it. If
    // the mount or a copy fails, symdef is not started and that failure is the status.
    const std::string script =
        "mount -t " + type + " -o " + options + " mounted mounted && "
        "cp -p prog.lst prog.noi mounted/ && stat -c %i mounted/prog.noi >before && "
        "{ \"$@\"; status=$?; stat -c %i mounted/prog.noi >after; ls -A mounted >left; "
        "cp -p mounted/prog.noi result.noi; exit $status; }";
    RunOptions run_options;
    // The last "sh" becomes $0; without it the script would lose the first word of symdef's
    // command line.
    run_options.wrapper = {"unshare", "--mount", "sh", "-c", script, "sh"};
    return run_symdef(dir, {"mounted/prog"}, run_options);
}

namespace {

// Answers one permission event.
void answer(int fanotify, const fanotify_event_metadata& event, bool allowed)
{
    const std::uint32_t verdict = allowed ? FAN_ALLOW : FAN_DENY;
    fanotify_response response{event.fd, verdict};
    // The process that opens the file stays blocked until this is written. The answer names
    // event.fd, so the descriptor is closed afterwards.
    EXPECT_EQ(write(fanotify, &response, sizeof response), static_cast<ssize_t>(sizeof response));
    close(event.fd);
}

}  // namespace

// Runs symdef while allow decides about opens in the folder: false makes an open fail. Opens by
// other processes are put to allow too, apart from this one's. On false nothing was started and
// why gives the reason.
bool run_symdef_answering_opens(const fs::path& dir, const std::vector<std::string>& arguments,
                                const fs::path& folder,
                                const std::function<bool(const fs::path&)>& allow,
                                Outcome& outcome, std::string& why)
{
    // Permission events need a content class. The mark below covers the folder and the files
    // directly in it, not deeper ones, and is set before the program starts so that its first open
    // is caught.
    int fanotify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fanotify < 0 || fanotify_mark(fanotify, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                      AT_FDCWD, folder.c_str()) != 0) {
        why = is_root() ? std::string("the kernel refuses fanotify's permission events here: ") +
                              std::strerror(errno)
                        : "needs root (CAP_SYS_ADMIN), for fanotify's permission events";
        if (fanotify >= 0)
            close(fanotify);
        return false;
    }
    Started started = start_symdef(dir, arguments);
    // 60 s at most, then the run is ended.
    for (int waits = 0; !has_ended(started.child); ++waits) {
        if (waits == 600) {
            ADD_FAILURE() << "symdef did not end";
            kill(started.child, SIGKILL);
            break;
        }
        // The wait of 100 ms lets the loop notice that the child has ended when no more events
        // come; 600 rounds make the 60 s. Rounds that answer an event count too, so many opens
        // shorten the time.
        pollfd ready{fanotify, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        // There is room for one event, so read hands them over one at a time and the others stay
        // queued.
        fanotify_event_metadata event{};
        if (read(fanotify, &event, sizeof event) != static_cast<ssize_t>(sizeof event))
            continue;
        fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(event.fd));
        answer(fanotify, event, event.pid == getpid() || allow(opened));
    }
    // Closing the group lets every later open through unasked.
    close(fanotify);
    outcome = wait_symdef(started);
    return true;
}

namespace {

// Removes this user's folders and files of test processes that have ended
// without removing them (killed at a timeout, say).
void remove_what_ended_tests_left()
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        // The lengths of the two prefixes, where the process ID begins: "symdef-test-4711-aB3xY9"
        // has 4711 at 12. A run's output files start with its folder's name, so they are found as
        // well.
        std::size_t pid_at = name.rfind("symdef-test-", 0) == 0      ? 12
                             : name.rfind("symdef-program-", 0) == 0 ? 15
                                                                     : 0;
        struct stat status;
        // The temporary folder is shared, so other users' entries are passed over; lstat judges a
        // link itself and not its target.
        if (pid_at == 0 || lstat(entry.path().c_str(), &status) != 0 || status.st_uid != geteuid())
            continue;
        char* end = nullptr;
        pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + pid_at, &end, 10));
        // Signal 0 sends nothing and just tests for the process. ESRCH alone proves it gone, since
        // EPERM would mean that it exists. Tests running in parallel thus keep their folders. An
        // ID of 0 is ruled out because kill would take it for the own process group.
        if (owner > 0 && *end == '-' && kill(owner, 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), error);
    }
}

}  // namespace

void Symdef::SetUpTestSuite()
{
    remove_what_ended_tests_left();
    // A launcher's first start may set itself up and say so. Wine's server is
    // kept for a while between runs, so that none starts as the last one ends.
    if (windows_program) {
#ifdef SYMDEF_LAUNCHER
        setenv("WINEDEBUG", "-all", 1);  // the launcher's own diagnostics
        setenv("WINEPREFIX", SYMDEF_WINEPREFIX, 1);
        std::string server = (fs::path(SYMDEF_LAUNCHER).parent_path() / "wineserver").string();
        // Started apart from the test's output, which the server would
        // otherwise hold open; one that runs already is kept as it is.
        shell(server + " --persistent=60 </dev/null >/dev/null 2>&1");
#endif
        fs::path scratch = make_temporary_directory();
        run_symdef(scratch, {});
        fs::remove_all(scratch);
    }
}

void Symdef::SetUp()
{
    dir = make_temporary_directory();
}

void Symdef::TearDown()
{
    fs::remove_all(dir);
}

// Paths relative to the folder, with forward slashes, folders included. They are sorted because
// the order of iteration is unspecified.
std::vector<std::string> Symdef::files()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

void Symdef::listing_and_old_definitions(const std::string& definitions)
{
    write_file(dir / "prog.lst", one_symbol);
    write_old_definitions(dir / definitions);
}

// Empties the folder but keeps the folder itself, with its owner and mode.
void Symdef::clear()
{
    for (const auto& entry : fs::directory_iterator(dir))
        fs::remove_all(entry.path());
}

const std::string no_such_file = windows_program ? "File not found" : "No such file or directory";
const std::string unreadable_listing = windows_program ? "Not ready" : "Input/output error";
const std::string one_symbol = "START CODE 100H\n";
// What symdef makes of one_symbol; the line ends in CR LF on Linux too.
const std::string its_definition = "DEF START 100H\r\n";
const std::string old_definitions = "DEF OLD 1\r\n";
// Two days back, so that a file written during the test cannot have the same time by chance.
const fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);

void write_old_definitions(const fs::path& path)
{
    write_file(path, old_definitions);
    // Set after the writing, which would otherwise move the time to now.
    fs::last_write_time(path, old_time);
}

// The time is compared along with the bytes, so a file rewritten with the same text is noticed as
// well.
void expect_old_definitions(const fs::path& path)
{
    EXPECT_EQ(read_file(path), old_definitions);
    EXPECT_EQ(fs::last_write_time(path), old_time);
}

void expect_owner_and_mode(const fs::path& path, uid_t owner, unsigned mode)
{
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, owner);
    // The mask takes off the file type: 0100640 becomes 0640, while the set-id and sticky bits
    // stay in.
    EXPECT_EQ(status.st_mode & 07777, mode);
}

void set_mode(const fs::path& path, unsigned mode)
{
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
}

// Tells a file that was replaced from one written in place, which keeps its inode. Returns 0 if
// the file cannot be looked at.
ino_t inode_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Replaces a wrapper the options already have. Start-up calls fail too, and strace marks the
// failed ones "(INJECTED)" in the trace, by which a test can tell that the call was made at all.
void fail_every_call(RunOptions& options, const std::string& syscall, const std::string& error,
                     const fs::path& trace)
{
    options.wrapper = {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=" + syscall,
                       "-e", "inject=" + syscall + ":error=" + error,
                       "-E", "ASAN_OPTIONS=detect_leaks=0"};
}

// Changes a setting of the whole system for the lifetime of the object. before_ is read through
// path_, so path_ must be declared first in the class.
KernelSetting::KernelSetting(const std::string& name, const std::string& value)
    : path_("/proc/sys/fs/" + name), before_(read_file(path_))
{
    std::ofstream(path_) << value;
    // The kernel adds a newline when the setting is read. Reading back shows a refused write, yet
    // a setting that had the value already counts as set.
    set_ = read_file(path_) == value + "\n";
}

KernelSetting::~KernelSetting()
{
    std::ofstream(path_) << before_;
}

// Looser than find_temporary: "prog.noi.aB3xY9" matches and "prog.noi" does not, but a name cut
// short before its ".noi." is missed.
bool is_temporary(const std::string& name)
{
    return name.find(".noi.") != std::string::npos;
}
