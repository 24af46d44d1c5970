// Runs the built symdef in a fresh temporary directory per test and checks its
// exit status, what it prints and the exact bytes of the files it leaves.
// Built with SYMDEF_LAUNCHER, it runs a Windows symdef.exe under that launcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifdef SYMDEF_LAUNCHER
// A constant rather than a macro, so that both sides of an `if` on it are compiled in either
// build; just the lines that name SYMDEF_LAUNCHER need an #ifdef.
constexpr bool windows_program = true;
#else
constexpr bool windows_program = false;
#endif

// A file that cannot be opened or read gives an empty string, the same as an empty file, so a test
// that must tell the two apart also checks that the file exists. The whole read goes through one
// descriptor, so a rename over the path meanwhile cannot mix the bytes of two files.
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

// Binary mode keeps CR LF and LF as the tests give them. An existing file is truncated and
// rewritten in place, so its mode, owner and hard links stay, and a symbolic link is followed.
void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

struct Outcome {
    int status;  // the exit status, or -1 when a signal ended the run
    int signal;  // the signal that ended the run, or 0
    std::string out;
    std::string err;
};

// Messages end in CR LF on a Windows console; the tests compare them in LF form.
std::string console_text(std::string text)
{
    // Erasing at `at` takes the CR and leaves the LF, so "a\r\nb" becomes "a\nb". A CR without an
    // LF after it stays and would show in a comparison.
    if (windows_program) {
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.erase(at, 1);
    }
    return text;
}

// mkdtemp writes the name it chose over the X's in `pattern`, which is why the same string is
// returned. The folder has mode 0700, so a test that runs symdef as another user has to widen it
// first.
fs::path make_temporary_directory()
{
    std::string pattern = (fs::temp_directory_path() / "symdef-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

// The defaults describe a plain run. A standard_output or standard_error of -1 means that
// start_symdef makes a file for that stream; any descriptor given instead stays the caller's to
// close, and the Outcome then has nothing for that stream.
struct RunOptions {
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t descriptor_limit = RLIM_INFINITY;
    bool unprivileged = false;         // run as the user nobody
    std::vector<int> closed_streams;  // standard streams closed at the start
    int standard_output = -1;          // instead of a file the test reads
    int standard_error = -1;
};

// Each Started must go to wait_symdef once: that call reaps the child and deletes the two output
// files.
struct Started {
    pid_t child;
    fs::path out, err;
};

const uid_t nobody = 65534;
const gid_t nogroup = 65534;

bool is_root()
{
    // The effective user is the one that decides whether chown, setgroups and setuid will work in
    // the conditions that need two users.
    return geteuid() == 0;
}

// A copy of the program that the user nobody may run, wherever the build
// lies: a clone in a folder of mode 0700 is out of nobody's reach.
struct ProgramForAnyone {
    fs::path folder;
    fs::path program;
    ProgramForAnyone()
    {
        // The constructor copies the program into a folder of its own and opens that folder to all
        // for reading and searching, as mkdtemp made it for its owner alone. If mkdtemp fails,
        // both paths stay empty, the later execv fails, and the run ends with status 127.
        std::string pattern = (fs::temp_directory_path() / "symdef-program-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        folder = pattern;
        program = folder / fs::path(SYMDEF_PROGRAM).filename();
        fs::copy_file(SYMDEF_PROGRAM, program);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    }
    ~ProgramForAnyone() { fs::remove_all(folder); }
};

std::string program_for_anyone()
{
    // The copy is made at the first unprivileged run and shared by later ones, until the test
    // program exits and the destructor removes it. start_symdef calls this before it forks, so the
    // copy belongs to the parent; the child leaves by execv or _exit, neither of which runs the
    // destructor.
    static ProgramForAnyone copy;
    return copy.program.string();
}

// Starts symdef with the arguments, in dir, with nothing on standard input
// and the umask 027.
Started start_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options = {})
{
    // `words` owns the strings that argv points into, so it must be complete before argv is built
    // and stay alive until execv.
    std::vector<std::string> words = {options.unprivileged ? program_for_anyone() : SYMDEF_PROGRAM};
#ifdef SYMDEF_LAUNCHER
    // With a launcher, argv[0] is the launcher and the program becomes its first argument, ahead
    // of symdef's own.
    words.insert(words.begin(), SYMDEF_LAUNCHER);
    setenv("WINEDEBUG", "-all", 1);  // the launcher's own diagnostics
#endif
    words.insert(words.end(), arguments.begin(), arguments.end());
    // An empty argument stays a pointer to an empty string, distinct from the null pointer that
    // ends the array; the test of the empty base name relies on this.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // A number for each run keeps the output files apart when two runs overlap in one folder, as
    // in ReadersSeeOnlyWholeDefinitionFiles. files() lists these dot files too, so call it after
    // wait_symdef has removed them.
    static int runs = 0;
    ++runs;
    Started started{-1, dir / (".stdout" + std::to_string(runs)),
                    dir / (".stderr" + std::to_string(runs))};
    // The parent returns at once, while symdef may still be starting. What follows in the child is
    // ordered: limits and folder first, then the streams, then the closing of descriptors, and the
    // change of user last.
    started.child = fork();
    if (started.child == 0) {
        rlimit size_limit{options.file_size_limit, options.file_size_limit};
        // No core files: SIGQUIT, one of the signals sent below, would otherwise be able to leave
        // a core in the folder and upset the comparison of its file names.
        rlimit no_core{0, 0};
        umask(027);
        // A failed step of the set-up exits with 126 and a failed execv with 127, apart from the
        // 0, 1 and 2 that the tests expect of symdef itself. The output paths are used after this
        // chdir, so `dir` must be absolute.
        if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &size_limit) != 0 ||
            setrlimit(RLIMIT_CORE, &no_core) != 0)
            _exit(126);
        int in_fd = open("/dev/null", O_RDONLY);
        // The files are opened by the user who runs the tests, before any change of user. The user
        // nobody then writes through the open descriptors and needs no right to the files, whose
        // mode is 0600.
        int out_fd = options.standard_output >= 0
                         ? options.standard_output
                         : open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = options.standard_error >= 0
                         ? options.standard_error
                         : open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 ||
            dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            _exit(126);
        // Only the standard streams are handed on, so that a descriptor
        // limit counts from 3.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // Closed after the dup2 calls and with nothing opened in between, as an open would take
        // the lowest free number and fill the stream again.
        for (int fd : options.closed_streams)
            close(fd);
        // Set after the child has opened its files and closed its spare descriptors, so that the
        // limit falls on symdef and not on this set-up. A limit of 5 allows the numbers 0 to 4:
        // the three standard streams and two more.
        rlimit descriptor_limit{options.descriptor_limit, options.descriptor_limit};
        if (options.descriptor_limit != RLIM_INFINITY &&
            setrlimit(RLIMIT_NOFILE, &descriptor_limit) != 0)
            _exit(126);
        // The groups must go before the user, since after setuid the process no longer has the
        // right to change them. It needs root; without it the child exits with 126.
        if (options.unprivileged &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(126);
        // execv does no search of PATH and involves no shell, so each argument arrives as it was
        // given. _exit after a failure leaves alone the buffered test output that fork copied,
        // which exit would print a second time.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return started;
}

// Waits first and reads afterwards, so the output is complete. A stream that the caller supplied
// has no file here: read_file then gives an empty string, and fs::remove does nothing on a path
// that does not exist.
Outcome wait_symdef(const Started& started)
{
    int status = -1;
    EXPECT_EQ(waitpid(started.child, &status, 0), started.child);
    // Exactly one of the two fields tells how the run ended: a normal exit leaves signal at 0, and
    // a signal leaves status at -1.
    Outcome result{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                   console_text(read_file(started.out)), console_text(read_file(started.err))};
    fs::remove(started.out);
    fs::remove(started.err);
    return result;
}

Outcome run_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                   const RunOptions& options = {})
{
    return wait_symdef(start_symdef(dir, arguments, options));
}

class Symdef : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A launcher's first start may set itself up and say so. Wine's
        // server is kept for a while between runs, so that none starts as
        // the last one ends.
        if (windows_program) {
#ifdef SYMDEF_LAUNCHER
            std::string server = (fs::path(SYMDEF_LAUNCHER).parent_path() / "wineserver").string();
            // Started apart from the test's output, which the server would
            // otherwise hold open; one that runs already is kept as it is.
            std::system((server + " --persistent=60 </dev/null >/dev/null 2>&1").c_str());
#endif
            // A run without arguments needs no listing. Its outcome is dropped, so whatever a
            // first start prints is lost here and does not land in the standard error that a test
            // compares.
            fs::path scratch = make_temporary_directory();
            run_symdef(scratch, {});
            fs::remove_all(scratch);
        }
    }

    void SetUp() override { dir = make_temporary_directory(); }

    // Runs after a failed ASSERT as well. remove_all deletes a symbolic link and not what it leads
    // to, so links to /dev/full or /dev/stdout do no harm.
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::vector<std::string>& arguments) { return run_symdef(dir, arguments); }

    // The names of the files in dir and below it.
    std::vector<std::string> files()
    {
        // Folders are listed as well as files, under their paths relative to dir with forward
        // slashes, and links to folders are not entered. The sort replaces the unspecified order
        // of the directory, so expected lists must be in byte order.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            names.push_back(entry.path().lexically_relative(dir).generic_string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

std::string repeat(const std::string& text, int times)
{
    std::string repeated;
    for (int i = 0; i < times; ++i)
        repeated += text;
    return repeated;
}

// The shortest useful pair of input and output: this line must give its_definition. Both are 16
// bytes long, as the LF of the listing becomes CR LF in the definitions.
const std::string one_symbol = "START CODE 100H\n";
const std::string old_definitions = "DEF OLD 1\r\n";
// Two days back, so that a file written during the tests cannot have this time stamp by chance.
const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);

void write_old_definitions(const fs::path& path)
{
    // The bytes go first, because writing sets the time stamp to now and would undo the old time.
    write_file(path, old_definitions);
    fs::last_write_time(path, old_time);
}

void expect_old_definitions(const fs::path& path)
{
    // The bytes alone would not show a file rewritten with the same content; the time stamp does.
    EXPECT_EQ(read_file(path), old_definitions);
    EXPECT_EQ(fs::last_write_time(path), old_time);
}
const std::string its_definition = "DEF START 100H\r\n";

TEST_F(Symdef, ConvertsTheExampleSilently)
{
    fs::copy_file(fs::path(SYMDEF_EXAMPLES) / "blink.lst", dir / "blink.lst");
    Outcome r = run({"blink"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "blink.noi"), read_file(fs::path(SYMDEF_EXAMPLES) / "blink.noi"));
}

struct Naming {
    std::vector<std::string> arguments;
    std::string listing;
    std::string definitions;
};

TEST_F(Symdef, NamesTheFilesAfterTheBaseName)
{
    // The suffix is added whatever the name ends in, and arguments after the first are ignored.
    // The longest names have 251 bytes, which with ".lst" or ".noi" make 255, the usual limit of a
    // file name; 83 characters of 3 bytes each and "ab" also come to 251.
    const Naming namings[] = {
        {{"prog"}, "prog.lst", "prog.noi"},
        {{"prog.lst"}, "prog.lst.lst", "prog.lst.noi"},
        {{"PROG"}, "PROG.lst", "PROG.noi"},
        {{"work/prog"}, "work/prog.lst", "work/prog.noi"},
        {{"-h"}, "-h.lst", "-h.noi"},
        {{""}, ".lst", ".noi"},
        {{"prog", "other", "--help"}, "prog.lst", "prog.noi"},
        {{"a b"}, "a b.lst", "a b.noi"},
        {{std::string(251, 'n')}, std::string(251, 'n') + ".lst", std::string(251, 'n') + ".noi"},
        {{"名前"}, "名前.lst", "名前.noi"},
        {{"κατάλογος/prog"}, "κατάλογος/prog.lst", "κατάλογος/prog.noi"},
        {{repeat("名", 83) + "ab"}, repeat("名", 83) + "ab.lst", repeat("名", 83) + "ab.noi"},
    };
    std::vector<Naming> all(std::begin(namings), std::end(namings));
    // A backslash separates folders just on Windows, so there the file made as work/prog.lst has
    // to be found under the argument work\prog.
    if (windows_program)
        all.push_back({{"work\\prog"}, "work/prog.lst", "work/prog.noi"});
    for (const Naming& naming : all) {
        SCOPED_TRACE(naming.listing);
        // For a name without a folder the parent is dir itself, which exists already;
        // create_directories accepts that.
        fs::create_directories((dir / naming.listing).parent_path());
        write_file(dir / naming.listing, one_symbol);
        // Replaced under every name, the longest ones too, whose temporary
        // file must be named shorter.
        for (bool exists : {false, true}) {
            if (exists)
                write_old_definitions(dir / naming.definitions);
            // The first pass creates the definition file and the second replaces one that was
            // given the old bytes, so both ways are taken under each name.
            Outcome r = run(naming.arguments);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(read_file(dir / naming.definitions), its_definition);
            EXPECT_EQ(read_file(dir / naming.listing), one_symbol);
            for (const std::string& name : files())
                EXPECT_EQ(name.find(".noi."), std::string::npos) << name;
        }
        // Several rows share names such as prog.noi. Left in place, it would turn the next row's
        // first pass into a replacement.
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
    }
}

TEST_F(Symdef, ExpandsNoWildcards)
{
    // A file that the pattern would match if it were expanded: a1.noi would then appear, and no
    // message would name 'a*.lst'.
    write_file(dir / "a1.lst", one_symbol);
    Outcome r = run({"a*"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 tests for a prefix. The system's reason after it is left open.
    EXPECT_EQ(r.err.rfind("symdef: cannot open 'a*.lst': ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "a1.noi"));
}

TEST_F(Symdef, TakesAnAbsoluteBaseName)
{
    write_file(dir / "prog.lst", one_symbol);
    Outcome r = run({(dir / "prog").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
}

TEST_F(Symdef, EmptiesAnExistingDefinitionFile)
{
    write_file(dir / "prog.lst", one_symbol);
    // Far longer than the 16 bytes that replace it, so a file written over without being cut would
    // show a tail of x's.
    write_file(dir / "prog.noi", std::string(100000, 'x'));
    EXPECT_EQ(run({"prog"}).status, 0);
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
}

TEST_F(Symdef, WritesAnEmptyFileForAListingWithoutSymbols)
{
    for (const std::string listing : {"", "heading\n\n  1 0000 MOV A,B\n"}) {
        write_file(dir / "prog.lst", listing);
        write_file(dir / "prog.noi", "old");
        Outcome r = run({"prog"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        // read_file gives an empty string for a file that is not there, so existence and size are
        // checked instead of the bytes.
        EXPECT_TRUE(fs::exists(dir / "prog.noi"));
        EXPECT_EQ(fs::file_size(dir / "prog.noi"), 0u);
    }
}

TEST_F(Symdef, ConvertsAListingLargerThanItsBuffers)
{
    std::string listing, definitions;
    // Each round adds an instruction line, which must give nothing although its comment holds the
    // word CODE, and a symbol line. For i = 7 the latter is "S7 DATA 7H", expected as "DEF S7 7H".
    // Distinct names make a line lost, doubled or split at the edge of a buffer visible.
    for (int i = 0; i < 200000; ++i) {
        std::string n = std::to_string(i);
        listing += "  " + n + " 0000 12 34   MOV A,B ; CODE\r\nS" + n + " DATA " + n + "H\r\n";
        definitions += "DEF S" + n + " " + n + "H\r\n";
    }
    write_file(dir / "big.lst", listing);
    EXPECT_EQ(run({"big"}).status, 0);
    EXPECT_EQ(read_file(dir / "big.noi"), definitions);
}

TEST_F(Symdef, ShowsUsageWithoutABaseName)
{
    Outcome r = run({});
    // Status 2 stands for a call that symdef cannot act on, here and for names that are too long;
    // the failures of a run end with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: symdef BASE\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nsymdef " SYMDEF_VERSION "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(files().empty());
}

TEST_F(Symdef, RefusesABaseNameTooLongForItsFileNames)
{
    // The limit counts the bytes of the name's UTF-8.
    for (const std::string& base : {std::string(252, 'n'), std::string(5000, 'n'), repeat("名", 84)}) {
        // 252 bytes is one over the limit. The third name has just 84 characters, but 84 times 3
        // is 252 bytes too, so a limit counted in characters would let it through.
        Outcome r = run({base});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "symdef: base name too long: " + std::to_string(base.size()) +
                             " bytes, at most 251\n");
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(Symdef, LeavesTheDefinitionFileAloneWithoutAListing)
{
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "symdef: cannot open 'prog.lst': No such file or directory\n");
    EXPECT_TRUE(files().empty());

    // The second half repeats the failure with a definition file present: the listing has to be
    // opened before the definitions are touched.
    write_file(dir / "prog.noi", "DEF OLD 1\r\n");
    EXPECT_EQ(run({"prog"}).status, 1);
    EXPECT_EQ(read_file(dir / "prog.noi"), "DEF OLD 1\r\n");

    // Messages give every name as it is, in UTF-8 where they are not shown
    // on a console.
    fs::create_directory(dir / "κατάλογος");
    for (const std::string base : {"名前", "κατάλογος/名前"}) {
        r = run({base});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "symdef: cannot open '" + base + ".lst': No such file or directory\n");
    }
}

// The messages of README.md's tables, in which REASON stands for the
// system's reason and prog for any base name.
std::vector<std::string> documented_messages()
{
    // parent_path drops the last component, so SYMDEF_EXAMPLES must name the examples folder
    // without a slash at the end. If the file cannot be opened the result is empty, and the lines
    // compared with it then fail to match.
    std::ifstream readme(fs::path(SYMDEF_EXAMPLES).parent_path() / "README.md");
    const std::string row = "| `symdef: ";
    std::vector<std::string> messages;
    for (std::string line; std::getline(readme, line);) {
        // The message starts after the 3 characters "| `" and runs to the next backquote; the rest
        // of the table row is dropped.
        if (line.rfind(row, 0) == 0)
            messages.push_back(line.substr(3, line.find('`', 3) - 3));
    }
    return messages;
}

bool matches(const std::string& line, std::size_t at, const std::string& pattern, std::size_t from)
{
    // The match is anchored at both ends: when the pattern is used up, the line has to be as well.
    if (from == pattern.size())
        return at == line.size();
    // A wildcard tries each length in turn, the empty one included, and recurses on the rest. For
    // "'prog.lst'" against "'prog.lst.lst'", the text "prog" is tried first, fails where the
    // pattern wants a quote and the line has a dot, and "prog.lst" then succeeds.
    for (const std::string wildcard : {"REASON", "prog"}) {
        if (pattern.compare(from, wildcard.size(), wildcard) != 0)
            continue;
        for (std::size_t end = at; end <= line.size(); ++end) {
            if (matches(line, end, pattern, from + wildcard.size()))
                return true;
        }
        // The loop has also tried the wildcard's own word as the text, so there is no need to
        // compare it again as plain characters.
        return false;
    }
    return at < line.size() && line[at] == pattern[from] && matches(line, at + 1, pattern, from + 1);
}

// `set_up` is a plain function pointer, so the lambdas in the table cannot capture; they use the
// constants of this file and the folder passed to them.
struct Message {
    const char* name;
    bool posix_only;
    std::vector<std::string> arguments;
    void (*set_up)(const fs::path& dir);
    std::string lines;  // all that is printed; each line is in README.md's tables
};

TEST_F(Symdef, SaysWhatFailedInTheWordsOfTheReadme)
{
    const Message messages[] = {
        {"no listing", false, {"prog"}, [](const fs::path&) {},
         "symdef: cannot open 'prog.lst': No such file or directory\n"},
        {"a listing that cannot be read", true, {"prog"},
         [](const fs::path& d) { fs::create_directory(d / "prog.lst"); },
         "symdef: cannot read 'prog.lst': Is a directory\n"},
        {"no folder for a new definition file", true, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             // The link leads into a folder that does not exist, so there is no place where the
             // definitions could be created.
             fs::create_symlink("missing/prog.noi", d / "prog.noi");
         },
         "symdef: cannot create 'prog.noi': No such file or directory\n"},
        {"a definition file that is a folder", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             fs::create_directory(d / "prog.noi");
         },
         std::string("symdef: cannot replace 'prog.noi': ") +
             (windows_program ? "Permission denied\n" : "Is a directory\n")},
        {"a definition file that is the listing", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             fs::create_hard_link(d / "prog.lst", d / "prog.noi");
         },
         "symdef: cannot replace 'prog.noi': it is the listing itself\n"},
        {"a full disk", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             // /dev/full can be opened like any file and refuses the write with ENOSPC, which
             // gives a full disk without filling one.
             fs::create_symlink("/dev/full", d / "prog.noi");
         },
         "symdef: cannot write 'prog.noi': No space left on device\n"},
        {"an option", false, {"--help"}, [](const fs::path&) {},
         "symdef: cannot open '--help.lst': No such file or directory\n"
         "symdef: symdef takes no options; usage: symdef BASE\n"},
        {"the listing's own name", false, {"prog.lst"},
         [](const fs::path& d) { write_file(d / "prog.lst", one_symbol); },
         "symdef: cannot open 'prog.lst.lst': No such file or directory\n"
         "symdef: to convert 'prog.lst', run: symdef prog\n"},
    };
    std::vector<std::string> documented = documented_messages();
    for (const Message& m : messages) {
        SCOPED_TRACE(m.name);
        if (m.posix_only && windows_program)
            continue;
        m.set_up(dir);
        Outcome r = run(m.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, m.lines);
        // A failure may print two lines, such as the reason and a hint, and each must have its own
        // row in the README. So the text is split before it is looked up.
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(std::any_of(documented.begin(), documented.end(),
                                    [&](const std::string& p) { return matches(line, 0, p, 0); }))
                << "not in README.md: " << line;
        }
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
    }
}

TEST_F(Symdef, ReadsAListingWhoseBaseNameLooksLikeAnOption)
{
    // The hint about options belongs to a listing that cannot be opened. With -x.lst present, the
    // name is a base name like another and nothing is printed.
    write_file(dir / "-x.lst", one_symbol);
    Outcome r = run({"-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "-x.noi"), its_definition);
}

TEST_F(Symdef, ReportsADefinitionFileThatCannotBeReplaced)
{
    write_file(dir / "prog.lst", one_symbol);
    fs::create_directory(dir / "prog.noi");
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("symdef: cannot replace 'prog.noi': ") +
                         (windows_program ? "Permission denied\n" : "Is a directory\n"));
}

TEST_F(Symdef, NeverEmptiesTheListingThroughALink)
{
    write_file(dir / "prog.lst", one_symbol);
    // Two ways for both names to be one file. The symbolic link could be found by following it;
    // the hard link in the second folder shows just as the same file under another name. In both
    // cases the listing must keep its bytes.
    fs::create_symlink("prog.lst", dir / "prog.noi");
    fs::create_directory(dir / "hard");
    write_file(dir / "hard/prog.lst", one_symbol);
    fs::create_hard_link(dir / "hard/prog.lst", dir / "hard/prog.noi");
    for (const char* base : {"prog", "hard/prog"}) {
        Outcome r = run({base});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("symdef: cannot replace '") + base +
                             ".noi': it is the listing itself\n");
        EXPECT_EQ(read_file(dir / (std::string(base) + ".lst")), one_symbol);
    }
}

TEST_F(Symdef, ReportsAFullDisk)
{
    // Small output fails when it is flushed at the end, large output at once.
    std::string small = one_symbol, large;
    // 100000 lines of 16 bytes give 1.6 MB of definitions, against 16 bytes for the small listing.
    for (int i = 0; i < 100000; ++i)
        large += one_symbol;
    fs::create_symlink("/dev/full", dir / "prog.noi");
    for (const std::string& listing : {small, large}) {
        write_file(dir / "prog.lst", listing);
        Outcome r = run({"prog"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': No space left on device\n");
    }
}

TEST_F(Symdef, ReportsAListingThatCannotBeRead)
{
    // On POSIX systems a folder can be opened for reading and the first read fails, which gives a
    // read error without a faulty device.
    fs::create_directory(dir / "prog.lst");
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Windows does not open a directory as a file at all.
    EXPECT_EQ(r.err, windows_program ? "symdef: cannot open 'prog.lst': Permission denied\n"
                                     : "symdef: cannot read 'prog.lst': Is a directory\n");
}

TEST_F(Symdef, KeepsTheOldDefinitionsWhenTheListingFailsToRead)
{
    fs::create_directory(dir / "prog.lst");
    write_old_definitions(dir / "prog.noi");
    EXPECT_EQ(run({"prog"}).status, 1);
    expect_old_definitions(dir / "prog.noi");
    // An exact list of names, so a temporary file left behind by the failed run would show.
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// Feeds the listing through a FIFO and stops feeding part way, which holds
// symdef in the middle of the conversion; `meanwhile` then acts on the
// temporary file, and the signal ends the run (0: the feed ends and so does
// the run).
Outcome hold_mid_conversion(const fs::path& dir, int signal_number,
                            const std::function<void(const fs::path&, pid_t)>& meanwhile = {},
                            const RunOptions& options = {})
{
    // The FIFO has to exist before symdef starts, and prog.lst must not: mkfifo fails on a name
    // that is taken.
    EXPECT_EQ(mkfifo((dir / "prog.lst").c_str(), 0600), 0);
    Started started = start_symdef(dir, {"prog"}, options);
    // Opening a FIFO for writing blocks until symdef opens it for reading, so symdef must be
    // started first. The child was forked before this descriptor existed, so closing it here is
    // enough to end the feed.
    int feed = open((dir / "prog.lst").c_str(), O_WRONLY);
    EXPECT_GE(feed, 0);
    std::string part;
    for (int i = 0; i < 1000; ++i)
        part += one_symbol;
    // 1000 lines of 16 bytes are 16000, which fits in the default buffer of a Linux pipe, so this
    // write does not wait for symdef to read.
    EXPECT_EQ(write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The temporary file shows that the definitions are being written.
    auto temporary = [&] {
        // The definition file itself does not have the prefix with the dot at its end. An empty
        // path means that no temporary file exists yet.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind("prog.noi.", 0) == 0)
                return entry.path();
        return fs::path();
    };
    // Polls every 10 ms, for about 10 s at the most.
    for (int tries = 0; tries < 1000 && temporary().empty(); ++tries)
        usleep(10000);
    EXPECT_FALSE(temporary().empty());
    if (meanwhile)
        meanwhile(temporary(), started.child);
    if (signal_number == 0) {
        // Closing the feed is the end of the listing for symdef. It has to come before the wait,
        // which would otherwise last for ever; the definitions then hold the 1000 symbols fed.
        close(feed);
        return wait_symdef(started);
    }
    // The feed stays open until the end, so that a signal handled later
    // (Wine's Ctrl-C) still meets the run in the middle.
    kill(started.child, signal_number);
    Outcome r = wait_symdef(started);
    close(feed);
    return r;
}

TEST_F(Symdef, KeepsTheTemporaryFileAsPrivateAsTheResult)
{
    if (windows_program)
        GTEST_SKIP() << "Windows files have no permission bits";
    write_old_definitions(dir / "prog.noi");
    fs::permissions(dir / "prog.noi", fs::perms::owner_read | fs::perms::owner_write);
    // As root, the old file is given to another user, so that a temporary file which merely
    // belongs to its maker is noticed. Without root the chown names the owner it has already, and
    // the -1 leaves the group alone.
    uid_t owner = is_root() ? nobody : geteuid();
    EXPECT_EQ(chown((dir / "prog.noi").c_str(), owner, static_cast<gid_t>(-1)), 0);
    Outcome r = hold_mid_conversion(dir, 0, [&](const fs::path& temporary, pid_t) {
        struct stat status;
        ASSERT_EQ(stat(temporary.c_str(), &status), 0);
        // 07777 keeps the set-ID and sticky bits along with the permissions, so an extra bit among
        // them fails the comparison too.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, owner);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::status(dir / "prog.noi").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Symdef, ReplacesNoFileThatTookTheDefinitionFilesPlace)
{
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, 0, [&](const fs::path&, pid_t) {
        // Made under another name and then renamed, so that prog.noi becomes a different file in
        // one step, rather than the same file with new bytes.
        write_file(dir / "another", "DEF ANOTHER 2\r\n");
        fs::rename(dir / "another", dir / "prog.noi");
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': it was moved or replaced during the run\n");
    EXPECT_EQ(read_file(dir / "prog.noi"), "DEF ANOTHER 2\r\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// The signals of POSIX systems are in the failure matrix below.
TEST_F(Symdef, LeavesTheOldDefinitionsOnCtrlC)
{
    if (!windows_program)
        GTEST_SKIP() << "Ctrl-C is a Windows console's";
    // Wine turns SIGINT into Ctrl-C for the program, which then ends with
    // the status of an interrupted Windows program.
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, SIGINT);
    // A POSIX exit status keeps the low 8 bits, so 0xC000013A arrives as 0x3A, which is 58.
    EXPECT_EQ(r.status, 0xC000013A & 0xFF);
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

TEST_F(Symdef, LeavesTheOldDefinitionsWhenKilled)
{
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, SIGKILL);
    EXPECT_EQ(r.signal, SIGKILL);
    expect_old_definitions(dir / "prog.noi");
    // SIGKILL cannot be caught, so the temporary file may stay behind. Its name is then
    // "prog.noi.", 9 characters, and 6 more, 15 in all; nothing else may be there.
    for (const std::string& name : files())
        EXPECT_TRUE(name == "prog.lst" || name == "prog.noi" ||
                    (name.rfind("prog.noi.", 0) == 0 && name.size() == 15))
            << name;
}

// `before` is used just where the file exists; for a new file `after` follows from the umask: 0666
// with the bits of 027 taken away is 0640.
struct Permissions {
    bool exists;
    fs::perms before;
    fs::perms after;
};

TEST_F(Symdef, KeepsThePermissionsOfTheDefinitionFile)
{
    if (windows_program)
        GTEST_SKIP() << "Windows files have no permission bits";
    using fs::perms;
    const Permissions cases[] = {
        {true, perms::owner_read | perms::owner_write, perms::owner_read | perms::owner_write},
        {true, perms::all, perms::all},
        // A new file: 0666 less the umask 027.
        {false, perms::none, perms::owner_read | perms::owner_write | perms::group_read},
    };
    write_file(dir / "prog.lst", one_symbol);
    for (const Permissions& c : cases) {
        // Each case starts without the file, so the mode that the last one left cannot pass for
        // this one's.
        fs::remove(dir / "prog.noi");
        if (c.exists) {
            write_old_definitions(dir / "prog.noi");
            fs::permissions(dir / "prog.noi", c.before);
        }
        EXPECT_EQ(run({"prog"}).status, 0);
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
        EXPECT_EQ(fs::status(dir / "prog.noi").permissions(), c.after);
    }
}

TEST_F(Symdef, ReplacesTheFileThatASymbolicLinkLeadsTo)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix symbolic link to the program as a plain file";
    struct Links {
        std::vector<std::pair<std::string, std::string>> links;  // name, what it leads to
        std::string file;                                        // the file replaced
        bool exists;
    };
    // A single link, a chain of two, an absolute link, and a link to a file that is yet to be
    // made. A relative link is read from its own folder: out/step.noi with "../out/real.noi" leads
    // to out/real.noi.
    const Links cases[] = {
        {{{"prog.noi", "out/real.noi"}}, "out/real.noi", true},
        {{{"prog.noi", "out/step.noi"}, {"out/step.noi", "../out/real.noi"}}, "out/real.noi", true},
        {{{"prog.noi", (dir / "out/real.noi").string()}}, "out/real.noi", true},
        {{{"prog.noi", "out/new.noi"}}, "out/new.noi", false},
    };
    for (const Links& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(dir / "prog.lst", one_symbol);
        fs::create_directory(dir / "out");
        if (c.exists)
            write_old_definitions(dir / c.file);
        for (const auto& [name, leads_to] : c.links)
            fs::create_symlink(leads_to, dir / name);
        Outcome r = run({"prog"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The links must still lead where they did; replacing prog.noi itself would have put a
        // plain file in the link's place.
        for (const auto& [name, leads_to] : c.links)
            EXPECT_EQ(fs::read_symlink(dir / name), leads_to);
        // symlink_status looks at the name itself, so a link standing there would not pass as a
        // regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.file)));
        EXPECT_EQ(read_file(dir / c.file), its_definition);
        // No temporary file is left beside the link or the file.
        std::vector<std::string> expected = {"out", "prog.lst", c.file};
        for (const auto& link : c.links)
            expected.push_back(link.first);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files(), expected);
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
    }
}

TEST_F(Symdef, WritesAFileWithOtherNamesInPlace)
{
    write_file(dir / "prog.lst", one_symbol);
    write_old_definitions(dir / "prog.noi");
    // A rename over prog.noi would part the two names and leave other.noi with the old
    // definitions. Both must show the new bytes and still be one file.
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    EXPECT_EQ(run({"prog"}).status, 0);
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(read_file(dir / "other.noi"), its_definition);
    EXPECT_TRUE(fs::equivalent(dir / "prog.noi", dir / "other.noi"));
}

TEST_F(Symdef, ConvertsWithStandardStreamsClosed)
{
    if (windows_program)
        GTEST_SKIP() << "Wine decides what a closed stream becomes for a Windows program";
    // An open takes the lowest free number, so with these streams closed a file of the run could
    // become standard input, output or error. The results must be the same as with the streams
    // open.
    const std::vector<int> closings[] = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
    write_file(dir / "prog.lst", one_symbol);
    for (const std::vector<int>& closed : closings) {
        SCOPED_TRACE(closed.size());
        RunOptions options;
        options.closed_streams = closed;
        write_old_definitions(dir / "prog.noi");
        EXPECT_EQ(run_symdef(dir, {"prog"}, options).status, 0);
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
        EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
    }
}

// One condition of the failure matrix: what it sets up and runs in the
// folder, which holds prog.lst with one symbol and an old prog.noi.
enum class Result { old_kept, converted, converted_as_fed, not_read };
// The order matters: the test uses these values as indexes into its array of user numbers.
// `runner` is whoever runs the tests, root included.
enum class Owner { runner, root, nobody };

// `run` is called after the listing and the old definitions are written, and may change them
// before it starts symdef. Owner and mode are not looked at where the result is not_read, and a
// mode of 0 means that it is not checked.
struct Condition {
    const char* name;
    bool needs_root;  // to have files of two users
    Outcome (*run)(const fs::path& dir);
    int status;
    int signal;
    std::string message;
    Result result;                   // what prog.noi holds afterwards
    std::vector<std::string> files;  // all that the folder holds afterwards
    Owner owner;                     // of prog.noi afterwards
    unsigned mode;                   // of prog.noi afterwards, or 0
    std::string definitions_name = "prog.noi";
};

// gtest prints a parameter through this operator, so a failure shows the condition's name instead
// of the raw bytes of the structure.
std::ostream& operator<<(std::ostream& out, const Condition& condition)
{
    return out << condition.name;
}

// Enough symbols for the definitions to run past the 4096 bytes that the conditions with a file
// size limit allow.
std::string many_symbols()
{
    std::string listing;
    for (int i = 0; i < 1000; ++i)
        listing += "S" + std::to_string(i) + " NUMBER " + std::to_string(i) + "\n";
    return listing;
}

Outcome run_with(const fs::path& dir, const RunOptions& options)
{
    return run_symdef(dir, {"prog"}, options);
}

// Needs root, as the child cannot change its user otherwise; a condition that uses it must set
// needs_root.
RunOptions as_nobody()
{
    RunOptions options;
    options.unprivileged = true;
    return options;
}

void set_mode(const fs::path& path, unsigned mode)
{
    // chmod sets the exact bits, while a mode given at creation would lose those in the umask.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
}

// What a pipe, a FIFO or a terminal gets: read from `reader` after the run.
Outcome with_output_from(int reader, Outcome r)
{
    char block[4096];
    ssize_t got;
    // Whatever wait_symdef put in `out` is replaced. The reading ends when no writer is left, so
    // the caller must have closed its own writing end; and since it starts after the run, the
    // output has to fit in the pipe's buffer.
    r.out.clear();
    while ((got = read(reader, block, sizeof block)) > 0)
        r.out.append(block, static_cast<std::size_t>(got));
    close(reader);
    return r;
}

// Makes a separate function for each signal number, as the table holds plain function pointers
// that cannot carry a value along.
template <int signal_number>
Outcome interrupted(const fs::path& dir)
{
    fs::remove(dir / "prog.lst");  // a FIFO takes its place
    return hold_mid_conversion(dir, signal_number);
}

// In sorted order, as files() returns them. Defined ahead of `conditions`, whose rows copy it when
// the table is initialised.
const std::vector<std::string> both_files = {"prog.lst", "prog.noi"};
// 2 bytes for the folder and 249 for the name are 251 together, the most that symdef takes. The
// byte 0x80 cannot begin a character in UTF-8, so a conversion of the name on the way would lose
// it.
const std::string non_utf8_base = "s/" + std::string(249, '\x80');

const Condition conditions[] = {
    {"DescriptorLimit", false,
     [](const fs::path& dir) {
         RunOptions options;
         options.descriptor_limit = 5;  // the standard streams, the listing, prog.noi
         return run_with(dir, options);
     },
     1, 0, "symdef: cannot replace 'prog.noi': Too many open files\n", Result::old_kept,
     both_files, Owner::runner, 0},
    {"FileSizeLimit", false,
     [](const fs::path& dir) {
         write_file(dir / "prog.lst", many_symbols());
         RunOptions options;
         options.file_size_limit = 4096;
         return run_with(dir, options);
     },
     1, 0, "symdef: cannot write 'prog.noi': File too large\n", Result::old_kept, both_files,
     Owner::runner, 0},
    {"BrokenStandardError", false,
     [](const fs::path& dir) {
         write_file(dir / "prog.lst", many_symbols());
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         // With no reader left, the first write to this pipe raises SIGPIPE. The file size limit
         // below gives symdef a failure to report there. Old definitions and no temporary file are
         // expected even though the message ends the run.
         close(ends[0]);
         RunOptions options;
         options.file_size_limit = 4096;
         options.standard_error = ends[1];
         Outcome r = run_with(dir, options);
         close(ends[1]);
         return r;
     },
     -1, SIGPIPE, "", Result::old_kept, both_files, Owner::runner, 0},
    {"ClosedStandardStreams", false,
     [](const fs::path& dir) {
         // No file of the run may take a closed stream's number, where a
         // message or a library's output would land in it.
         fs::remove(dir / "prog.lst");
         RunOptions options;
         options.closed_streams = {0, 1, 2};
         auto on_the_null_device = [](const fs::path&, pid_t child) {
             for (int fd = 0; fd <= 2; ++fd) {
                 // execv keeps the process number, so the child's number leads straight to
                 // symdef's own descriptors.
                 fs::path stream = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
                 EXPECT_EQ(fs::read_symlink(stream), "/dev/null") << fd;
             }
         };
         return hold_mid_conversion(dir, 0, on_the_null_device, options);
     },
     0, 0, "", Result::converted_as_fed, both_files, Owner::runner, 0},
    {"StickyFolder", true,
     [](const fs::path& dir) {
         // In a sticky folder a user may create files but not rename over another's. The
         // definition file is writable by all, so it can be written in place, and it stays root's.
         set_mode(dir, 01777);
         set_mode(dir / "prog.noi", 0666);
         return run_with(dir, as_nobody());
     },
     0, 0, "", Result::converted, both_files, Owner::root, 0666},
    {"FileOfAnotherUser", true,
     [](const fs::path& dir) {
         // Here the folder would let nobody rename over the file, but the file's own mode refuses
         // writing. The run must respect that and fail.
         set_mode(dir, 0777);
         set_mode(dir / "prog.noi", 0644);
         return run_with(dir, as_nobody());
     },
     1, 0, "symdef: cannot replace 'prog.noi': Permission denied\n", Result::old_kept,
     both_files, Owner::root, 0644},
    {"RootRunOnAUsersFile", true,
     [](const fs::path& dir) {
         // A file newly made by root would be root's. The expected user, group and mode show that
         // the replacement takes them over from the old file.
         EXPECT_EQ(chown((dir / "prog.noi").c_str(), nobody, nogroup), 0);
         set_mode(dir / "prog.noi", 0640);
         return run_with(dir, {});
     },
     0, 0, "", Result::converted, both_files, Owner::nobody, 0640},
    {"FolderRefusingANewFile", true,
     [](const fs::path& dir) {
         // No temporary file can be made in this folder, but the old file is open to all for
         // writing and can be rewritten in place.
         set_mode(dir, 0755);
         set_mode(dir / "prog.noi", 0666);
         return run_with(dir, as_nobody());
     },
     0, 0, "", Result::converted, both_files, Owner::root, 0666},
    {"FolderRefusingTheFirstFile", true,
     [](const fs::path& dir) {
         set_mode(dir, 0755);
         fs::remove(dir / "prog.noi");
         return run_with(dir, as_nobody());
     },
     1, 0, "symdef: cannot create 'prog.noi': Permission denied\n", Result::not_read,
     {"prog.lst"}, Owner::runner, 0},
    {"LinkToStandardOutput", false,
     [](const fs::path& dir) {
         fs::remove(dir / "prog.noi");
         fs::create_symlink("/dev/stdout", dir / "prog.noi");
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         RunOptions options;
         options.standard_output = ends[1];
         Started started = start_symdef(dir, {"prog"}, options);
         // The parent's copy of the writing end must go, or the read in with_output_from would
         // wait for ever for the end of the pipe.
         close(ends[1]);
         return with_output_from(ends[0], wait_symdef(started));
     },
     0, 0, "", Result::not_read, both_files, Owner::runner, 0},
    {"Fifo", false,
     [](const fs::path& dir) {
         fs::remove(dir / "prog.noi");
         EXPECT_EQ(mkfifo((dir / "prog.noi").c_str(), 0600), 0);
         // The reader is opened first, so that symdef's open for writing finds one. O_NONBLOCK
         // keeps this open from waiting for a writer in turn; it is cleared after the run, before
         // the FIFO is read.
         int reader = open((dir / "prog.noi").c_str(), O_RDONLY | O_NONBLOCK);
         Outcome r = run_with(dir, {});
         fcntl(reader, F_SETFL, 0);
         return with_output_from(reader, r);
     },
     0, 0, "", Result::not_read, both_files, Owner::runner, 0},
    {"NonUtf8NameOfTheLongestLength", false,
     [](const fs::path& dir) {
         fs::create_directory(dir / "s");
         write_file(dir / (non_utf8_base + ".lst"), one_symbol);
         fs::remove(dir / "prog.lst");
         fs::rename(dir / "prog.noi", dir / (non_utf8_base + ".noi"));
         return run_symdef(dir, {non_utf8_base});
     },
     0, 0, "", Result::converted, {"s", non_utf8_base + ".lst", non_utf8_base + ".noi"},
     Owner::runner, 0, non_utf8_base + ".noi"},
    {"SigquitMidConversion", false, interrupted<SIGQUIT>, -1, SIGQUIT, "", Result::old_kept, both_files,
     Owner::runner, 0},
    {"SigpipeMidConversion", false, interrupted<SIGPIPE>, -1, SIGPIPE, "", Result::old_kept, both_files,
     Owner::runner, 0},
    {"SigtermMidConversion", false, interrupted<SIGTERM>, -1, SIGTERM, "", Result::old_kept, both_files,
     Owner::runner, 0},
    {"SigintMidConversion", false, interrupted<SIGINT>, -1, SIGINT, "", Result::old_kept, both_files,
     Owner::runner, 0},
    {"SighupMidConversion", false, interrupted<SIGHUP>, -1, SIGHUP, "", Result::old_kept, both_files,
     Owner::runner, 0},
    {"Sigusr1MidConversion", false, interrupted<SIGUSR1>, -1, SIGUSR1, "", Result::old_kept, both_files,
     Owner::runner, 0},
};

// Derives from Symdef for its folder and its suite set-up, and adds the condition as the
// parameter.
class FailureMatrix : public Symdef, public ::testing::WithParamInterface<Condition> {};

TEST_P(FailureMatrix, KeepsTheDefinitionFileWholeAndSaysWhy)
{
    const Condition& c = GetParam();
    if (windows_program)
        GTEST_SKIP() << "these conditions are set up the POSIX way";
    if (c.needs_root && !is_root())
        GTEST_SKIP() << "needs root, to have files of two users";
    write_file(dir / "prog.lst", one_symbol);
    write_old_definitions(dir / "prog.noi");
    Outcome r = c.run(dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.err, c.message);
    fs::path definitions = dir / c.definitions_name;
    switch (c.result) {
    case Result::old_kept:
        expect_old_definitions(definitions);
        break;
    case Result::converted:
        EXPECT_EQ(read_file(definitions), its_definition);
        break;
    case Result::converted_as_fed:  // by hold_mid_conversion
        EXPECT_EQ(read_file(definitions), repeat(its_definition, 1000));
        break;
    case Result::not_read:  // a pipe, a FIFO: what the run wrote there came out
        // A run that failed must have put out nothing at all.
        EXPECT_EQ(r.out, c.status == 0 ? its_definition : "");
        break;
    }
    EXPECT_EQ(files(), c.files);
    struct stat status;
    // lstat looks at the name itself and not through a link. With not_read, the name is a link, a
    // FIFO or absent, so it has no definition file's owner or mode to compare.
    if (c.result == Result::not_read || lstat(definitions.c_str(), &status) != 0)
        return;
    // In the order of the enumeration Owner.
    const uid_t owners[] = {geteuid(), 0, nobody};
    EXPECT_EQ(status.st_uid, owners[static_cast<int>(c.owner)]);
    if (c.owner == Owner::nobody) {
        EXPECT_EQ(status.st_gid, nogroup);
    }
    if (c.mode != 0) {
        EXPECT_EQ(status.st_mode & 07777, c.mode);
    }
}

// The names of the conditions become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Conditions, FailureMatrix, ::testing::ValuesIn(conditions),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs alternate between two listings, each pair overlapping, while a reader
// checks that prog.noi only ever holds the old definitions or one listing's
// whole. A run that finds prog.noi replaced by the other when it is done
// says so and leaves it.
TEST_F(Symdef, ReadersSeeOnlyWholeDefinitionFiles)
{
    if (windows_program)
        GTEST_SKIP() << "under Wine, a reader sees an empty file while ReplaceFile works";
    std::string listings[2], definitions[2];
    for (int which = 0; which < 2; ++which) {
        for (int i = 0; i < 100000; ++i) {
            // The first listing counts 0, 1, 2 and the second 0, 2, 4, so their definitions differ
            // from the second line on, and a mixture of the two equals neither.
            std::string n = std::to_string(i * (which + 1));
            listings[which] += "S" + n + " DATA " + n + "H\n";
            definitions[which] += "DEF S" + n + " " + n + "H\r\n";
        }
        write_file(dir / ("listing" + std::to_string(which)), listings[which]);
    }
    write_old_definitions(dir / "prog.noi");
    int reads = 0;
    for (int round = 0; round < 4; ++round) {
        std::vector<Started> runs;
        for (int which = 0; which < 2; ++which) {
            // Copied aside and renamed into place: a run that already has prog.lst open goes on
            // reading its own file, where a copy straight over it would change the listing under
            // the reader.
            fs::copy_file(dir / ("listing" + std::to_string(which)), dir / "next.lst");
            fs::rename(dir / "next.lst", dir / "prog.lst");
            runs.push_back(start_symdef(dir, {"prog"}));
        }
        for (const Started& started : runs) {
            for (;;) {
                siginfo_t ended{};
                // WNOHANG makes this a poll, which leaves si_pid at 0 while the child runs.
                // WNOWAIT leaves an ended child to be reaped, so that wait_symdef can still
                // collect its status.
                waitid(P_PID, static_cast<id_t>(started.child), &ended, WEXITED | WNOHANG | WNOWAIT);
                if (ended.si_pid != 0)
                    break;
                std::string seen = read_file(dir / "prog.noi");
                ++reads;
                // Compared as a plain condition, so that a failure prints a size and not megabytes
                // of definitions.
                ASSERT_TRUE(seen == old_definitions || seen == definitions[0] ||
                            seen == definitions[1])
                    << "a reader saw " << seen.size() << " bytes";
            }
            Outcome r = wait_symdef(started);
            // Losing the race to the other run is the one failure allowed; another message fails
            // the test.
            if (r.status != 0) {
                EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': it was moved or replaced "
                                 "during the run\n");
            }
        }
    }
    // Guards against a test that passes because each run ended before the reader had looked once.
    EXPECT_GT(reads, 0);
    std::string last = read_file(dir / "prog.noi");
    // The old definitions are no longer accepted here: at least one run must have put its own in
    // place.
    EXPECT_TRUE(last == definitions[0] || last == definitions[1]);
    EXPECT_EQ(files(), (std::vector<std::string>{"listing0", "listing1", "prog.lst", "prog.noi"}));
}

}  // namespace
