#ifndef SYMDEF_RUN_SYMDEF_H
#define SYMDEF_RUN_SYMDEF_H

// Runs the built symdef in a fresh temporary folder per test, for the
// end-to-end suites: its exit status, what it prints, and the exact bytes of
// the files it leaves. Built with SYMDEF_LAUNCHER, it runs a Windows
// symdef.exe under that launcher.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

#ifdef SYMDEF_LAUNCHER
constexpr bool windows_program = true;
#else
constexpr bool windows_program = false;
#endif

// The program looks at files with the portable POSIX calls, which macOS
// takes, rather than Linux's O_PATH, openat2, statx and /proc.
#ifdef SYMDEF_PORTABLE_CALLS
constexpr bool portable_calls = true;
#else
constexpr bool portable_calls = false;
#endif

const uid_t nobody = 65534;
const gid_t nogroup = 65534;

bool is_root();
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
std::string repeat(const std::string& text, int times);
// Compares bytes without printing them whole, which for megabytes takes
// minutes: a failure names the sizes and the first byte that differs.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);
fs::path make_temporary_directory();
// Runs a shell command; whether it exited 0.
bool shell(const std::string& command);

struct Outcome {
    int status;  // the exit status, or -1 when a signal ended the run
    int signal;  // the signal that ended the run, or 0
    std::string out;
    std::string err;
};

struct RunOptions {
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t descriptor_limit = RLIM_INFINITY;
    rlim_t stack_limit = RLIM_INFINITY;
    bool unprivileged = false;           // run as the user nobody
    std::vector<gid_t> groups;           // nobody's supplementary groups
    std::vector<int> closed_streams;     // standard streams closed at the start
    std::vector<int> ignored_signals;    // as nohup leaves SIGHUP
    std::vector<std::string> wrapper;    // a command that runs symdef, such as unshare
    std::vector<std::string> environment;  // NAME=value, added to symdef's
    unsigned alarm_seconds = 100;        // SIGALRM ends a run that hangs; none takes so long
    int standard_output = -1;            // instead of a file the test reads
    int standard_error = -1;
    int descriptor_3 = -1;               // handed on as descriptor 3
    mode_t file_mode_mask = 027;         // the umask
    std::string program;                 // run in symdef's place, as symdef is run
};

struct Started {
    pid_t child;
    fs::path out, err;
};

// Starts symdef with the arguments in dir, with nothing on standard input and
// the umask 027 unless the options say otherwise.
Started start_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options = {});
Outcome wait_symdef(const Started& started);
Outcome run_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                   const RunOptions& options = {});

// Feeds the listing prog.lst through a FIFO and stops feeding part way, which
// holds symdef in the middle of the conversion of `base`; `meanwhile` then
// acts on the temporary file, and the signal ends the run (0: the feed ends
// and so does the run).
Outcome hold_mid_conversion(const fs::path& dir, int signal_number,
                            const std::function<void(const fs::path&, pid_t)>& meanwhile = {},
                            const RunOptions& options = {}, const std::string& base = "prog");
// What hold_mid_conversion feeds, converted.
std::string definitions_as_fed();

// Runs symdef under strace, which stops it once it has made its first call
// of `syscall` after its start-up, holds it there while `meanwhile` runs,
// and lets it go on. strace runs symdef itself, inside any wrapper the options
// give (a namespace, say). Where strace cannot be had or cannot stop it,
// returns false with the reason in `why`. Every wait is bounded.
bool run_symdef_stopped_at(const fs::path& dir, const std::vector<std::string>& arguments,
                           const std::string& syscall, const std::function<void()>& meanwhile,
                           Outcome& outcome, std::string& why, RunOptions options = {});
// The same with a stop at each of several calls, in the order given; a stop
// may be at the nth call of its kind after the start-up instead of the first.
struct Stop {
    std::string syscall;
    std::function<void()> meanwhile;
    int nth = 1;
};
bool run_symdef_stopped_at(const fs::path& dir, const std::vector<std::string>& arguments,
                           const std::vector<Stop>& stops, Outcome& outcome, std::string& why,
                           RunOptions options = {});

// Runs symdef while fanotify answers each open of a file in `folder` that
// asks the kernel's permission (any open but O_PATH's): `allow` is given
// the file's path. Fanotify's permission events need root; where they cannot
// be had, returns false with the reason in `why`, and symdef has not run.
bool run_symdef_answering_opens(const fs::path& dir, const std::vector<std::string>& arguments,
                                const fs::path& folder,
                                const std::function<bool(const fs::path&)>& allow,
                                Outcome& outcome, std::string& why);

// Why `folder` cannot be made append-only here (chattr +a), or null.
const char* why_no_append_only_folder(const fs::path& folder);

// Runs symdef on the base "mounted/prog" in a mount namespace of its own,
// where a file system of `type`, mounted with `options` on the folder
// mounted in dir, is given copies of prog.lst and prog.noi. What the run
// left there is copied out into dir before the file system goes: the file
// as result.noi, with its time stamps, its inode numbers before and after
// the run in `before` and `after`, and the names in the folder in `left`.
// Needs root and mount namespaces, and a native build: where they cannot be
// had, why_mounts_cannot_be_made says why.
const char* why_mounts_cannot_be_made();
// Why file systems cannot be mounted in a mount namespace of the run's own,
// as `unshare` (the program of that name) says, or "" where they can.
std::string why_mount_namespaces_fail(const std::string& unshare);
// Why `unshare NAMESPACES true` fails here, in its own words, or "".
std::string why_unshare_fails(const std::string& unshare, const std::string& namespaces);
Outcome run_on_a_mounted_file_system(const fs::path& dir, const std::string& type,
                                     const std::string& options);

#ifdef SYMDEF_HOLD_OPEN
// Has another Windows program hold `file` in dir open for reading, sharing
// with others only what `shared` names (r reading, w writing, d deletion),
// and map it into memory where `shared` has an m, until let_go. Returns false, with the helper gone, where it never held it.
bool hold_open(const fs::path& dir, const std::string& file, const std::string& shared,
               Started& holder);
// Lets the file go, and waits for the helper to end.
void let_go(const fs::path& dir, const Started& holder);
#endif

class Symdef : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    Outcome run(const std::vector<std::string>& arguments) { return run_symdef(dir, arguments); }
    // The listing prog.lst of one symbol, and old definitions at
    // `definitions` in dir for the run to replace.
    void listing_and_old_definitions(const std::string& definitions = "prog.noi");
    // The names of the files in dir and below it.
    std::vector<std::string> files();
    // Empties dir for the next row of a table.
    void clear();

    fs::path dir;
};

// Why strace cannot make symdef's calls fail or wait here, or null: it
// traces Linux programs, natively, where the Debian package strace is.
const char* why_calls_cannot_be_injected();

// A device that is always full, for a definition file to lead to: as root a
// node of its own in dir, so that a run that wrongly renamed over it would
// harm nothing outside dir; otherwise /dev/full, which such a run cannot
// rename over.
fs::path full_device(const fs::path& dir);

// The system's words for a missing file, on Windows Wine's.
extern const std::string no_such_file;
// The reason given for a listing that is a link to /proc/self/mem, whose
// first read fails: under Wine, the system's code for it is ERROR_NOT_READY.
extern const std::string unreadable_listing;

extern const std::string one_symbol;
extern const std::string its_definition;
extern const std::string old_definitions;
extern const fs::file_time_type old_time;

void write_old_definitions(const fs::path& path);
void expect_old_definitions(const fs::path& path);
// Whether a file name is that of a temporary file left beside prog.noi.
bool is_temporary(const std::string& name);

// A group that no user has as their own.
const gid_t unmapped_group = 4321;

void expect_owner_and_mode(const fs::path& path, uid_t owner, unsigned mode);
void set_mode(const fs::path& path, unsigned mode);
ino_t inode_of(const fs::path& path);

// What the open descriptor gives until its end, which closes it; "" for -1.
std::string read_to_the_end(int fd);
// Whether the process comes to be asleep in an open, as one of a FIFO that
// no one reads yet waits, within a few seconds: seen twice, 50 ms apart, so
// that a passing open does not count. False once it has ended.
bool waits_in_an_open(pid_t process);
// The symdef that runs in dir, traced or not, or 0.
pid_t symdef_working_in(const fs::path& dir);

// The number, counted after the start-up as a Stop counts, of the first call
// of `syscall` whose traced line holds every text of `matching`, in a run in
// dir as it is set up (which the run may change: set it up again after); 0
// where there is none.
int nth_call_matching(const fs::path& dir, const std::vector<std::string>& arguments,
                      const std::string& syscall, const std::vector<std::string>& matching);

// Where the run reads the name's entries, a link's text or none, to learn
// where the file that it found lies: the moment to change the world under
// it, after the look found the file.
const char* const locating = "/^readlink(at)?$";

// The moments of a look, for a name with `hops` links on the way, at which
// run_symdef_stopped_at holds the run: once it has the facts of the file it
// found, before it seeks where the file lies; once it has the file's entry
// there; and once it resolved the name again, when the look is done. Each
// is a call that strace stops after it is made: Linux's faccessat2, a read
// of the entry as a link, openat2; with the portable calls, which make none
// of these, an open (after those of the listing and of the file, of the
// folder, of the entry, and of the name again).
Stop once_the_file_is_found(const std::function<void()>& meanwhile);
Stop once_the_entry_is_found(const std::function<void()>& meanwhile);
Stop once_the_look_is_done(const std::function<void()>& meanwhile, int hops = 0);

// Has strace make every call of `syscall` fail with `error` (ENOSYS, say),
// as an older kernel or a seccomp filter does, tracing to `trace`.
// LeakSanitizer cannot work under ptrace, in the sanitizer build.
void fail_every_call(RunOptions& options, const std::string& syscall, const std::string& error,
                     const fs::path& trace = "/dev/null");

// Sets one of the kernel's fs.protected_* for a test, and puts it back as
// it was. The tests that use it have "Sticky" in their names, which holds
// them to one at a time.
class KernelSetting {
public:
    KernelSetting(const std::string& name, const std::string& value);
    ~KernelSetting();
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;
    bool set() const { return set_; }

private:
    std::string path_;
    std::string before_;
    bool set_ = false;
};

#endif
