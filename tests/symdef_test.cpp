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
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifdef SYMDEF_LAUNCHER
constexpr bool windows_program = true;
#else
constexpr bool windows_program = false;
#endif

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    if (windows_program) {
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.erase(at, 1);
    }
    return text;
}

fs::path make_temporary_directory()
{
    std::string pattern = (fs::temp_directory_path() / "symdef-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

struct RunOptions {
    rlim_t file_size_limit = RLIM_INFINITY;
    bool unprivileged = false;         // run as the user nobody
    std::vector<int> closed_streams;  // standard streams closed at the start
};

struct Started {
    pid_t child;
    fs::path out, err;
};

const uid_t nobody = 65534;

// Starts symdef with the arguments, in dir, with nothing on standard input
// and the umask 027.
Started start_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options = {})
{
    std::vector<std::string> words = {SYMDEF_PROGRAM};
#ifdef SYMDEF_LAUNCHER
    words.insert(words.begin(), SYMDEF_LAUNCHER);
    setenv("WINEDEBUG", "-all", 1);  // the launcher's own diagnostics
#endif
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    static int runs = 0;
    ++runs;
    Started started{-1, dir / (".stdout" + std::to_string(runs)),
                    dir / (".stderr" + std::to_string(runs))};
    started.child = fork();
    if (started.child == 0) {
        rlimit limit{options.file_size_limit, options.file_size_limit};
        umask(027);
        if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        int in_fd = open("/dev/null", O_RDONLY);
        int out_fd = open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 ||
            dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            _exit(126);
        for (int fd : {in_fd, out_fd, err_fd})
            close(fd);
        for (int fd : options.closed_streams)
            close(fd);
        if (options.unprivileged &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return started;
}

Outcome wait_symdef(const Started& started)
{
    int status = -1;
    EXPECT_EQ(waitpid(started.child, &status, 0), started.child);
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
        // A launcher's first start may set itself up and say so.
        if (windows_program) {
            fs::path scratch = make_temporary_directory();
            run_symdef(scratch, {});
            fs::remove_all(scratch);
        }
    }

    void SetUp() override { dir = make_temporary_directory(); }

    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::vector<std::string>& arguments) { return run_symdef(dir, arguments); }

    // The names of the files in dir and below it.
    std::vector<std::string> files()
    {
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

const std::string one_symbol = "START CODE 100H\n";
const std::string old_definitions = "DEF OLD 1\r\n";
const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);

void write_old_definitions(const fs::path& path)
{
    write_file(path, old_definitions);
    fs::last_write_time(path, old_time);
}

void expect_old_definitions(const fs::path& path)
{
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
    if (windows_program)
        all.push_back({{"work\\prog"}, "work/prog.lst", "work/prog.noi"});
    for (const Naming& naming : all) {
        SCOPED_TRACE(naming.listing);
        fs::create_directories((dir / naming.listing).parent_path());
        write_file(dir / naming.listing, one_symbol);
        // Replaced under every name, the longest ones too, whose temporary
        // file must be named shorter.
        for (bool exists : {false, true}) {
            if (exists)
                write_old_definitions(dir / naming.definitions);
            Outcome r = run(naming.arguments);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(read_file(dir / naming.definitions), its_definition);
            EXPECT_EQ(read_file(dir / naming.listing), one_symbol);
            for (const std::string& name : files())
                EXPECT_EQ(name.find(".noi."), std::string::npos) << name;
        }
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
    }
}

TEST_F(Symdef, ExpandsNoWildcards)
{
    write_file(dir / "a1.lst", one_symbol);
    Outcome r = run({"a*"});
    EXPECT_EQ(r.status, 1);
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
        EXPECT_TRUE(fs::exists(dir / "prog.noi"));
        EXPECT_EQ(fs::file_size(dir / "prog.noi"), 0u);
    }
}

TEST_F(Symdef, ConvertsAListingLargerThanItsBuffers)
{
    std::string listing, definitions;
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

TEST_F(Symdef, ReportsADefinitionFileThatCannotBeCreated)
{
    write_file(dir / "prog.lst", one_symbol);
    fs::create_directory(dir / "prog.noi");
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("symdef: cannot create 'prog.noi': ") +
                         (windows_program ? "Permission denied\n" : "Is a directory\n"));
}

TEST_F(Symdef, NeverEmptiesTheListingThroughALink)
{
    write_file(dir / "prog.lst", one_symbol);
    fs::create_symlink("prog.lst", dir / "prog.noi");
    fs::create_directory(dir / "hard");
    write_file(dir / "hard/prog.lst", one_symbol);
    fs::create_hard_link(dir / "hard/prog.lst", dir / "hard/prog.noi");
    for (const char* base : {"prog", "hard/prog"}) {
        Outcome r = run({base});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("symdef: cannot write '") + base +
                             ".noi': it is the listing itself\n");
        EXPECT_EQ(read_file(dir / (std::string(base) + ".lst")), one_symbol);
    }
}

TEST_F(Symdef, ReportsAFullDisk)
{
    // Small output fails when it is flushed at the end, large output at once.
    std::string small = one_symbol, large;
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

TEST_F(Symdef, KeepsTheOldDefinitionsWhenWritingFails)
{
    if (windows_program)
        GTEST_SKIP() << "Windows has no file size limit";
    std::string listing;
    for (int i = 0; i < 1000; ++i)
        listing += "S" + std::to_string(i) + " NUMBER " + std::to_string(i) + "\n";
    write_file(dir / "prog.lst", listing);
    write_old_definitions(dir / "prog.noi");
    RunOptions limited;
    limited.file_size_limit = 4096;
    Outcome r = run_symdef(dir, {"prog"}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': File too large\n");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

TEST_F(Symdef, ReportsAListingThatCannotBeRead)
{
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
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

// Feeds the listing through a FIFO and stops feeding part way, which holds
// symdef in the middle of the conversion, then sends it the signal.
Outcome interrupt_mid_conversion(const fs::path& dir, int signal_number)
{
    EXPECT_EQ(mkfifo((dir / "prog.lst").c_str(), 0600), 0);
    Started started = start_symdef(dir, {"prog"});
    int feed = open((dir / "prog.lst").c_str(), O_WRONLY);
    EXPECT_GE(feed, 0);
    std::string part;
    for (int i = 0; i < 1000; ++i)
        part += one_symbol;
    EXPECT_EQ(write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The temporary file shows that the definitions are being written.
    auto writing = [&] {
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind("prog.noi.", 0) == 0)
                return true;
        return false;
    };
    for (int tries = 0; tries < 1000 && !writing(); ++tries)
        usleep(10000);
    EXPECT_TRUE(writing());
    kill(started.child, signal_number);
    Outcome r = wait_symdef(started);
    close(feed);
    return r;
}

TEST_F(Symdef, LeavesTheOldDefinitionsWhenInterrupted)
{
    // Wine turns SIGINT into Ctrl-C for the program, which then ends with
    // the status of an interrupted Windows program.
    std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
    if (windows_program)
        signals = {SIGINT};
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        write_old_definitions(dir / "prog.noi");
        Outcome r = interrupt_mid_conversion(dir, signal_number);
        if (windows_program)
            EXPECT_EQ(r.status, 0xC000013A & 0xFF);
        else
            EXPECT_EQ(r.signal, signal_number);
        expect_old_definitions(dir / "prog.noi");
        EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
        fs::remove(dir / "prog.lst");
    }
}

TEST_F(Symdef, LeavesTheOldDefinitionsWhenKilled)
{
    write_old_definitions(dir / "prog.noi");
    Outcome r = interrupt_mid_conversion(dir, SIGKILL);
    EXPECT_EQ(r.signal, SIGKILL);
    expect_old_definitions(dir / "prog.noi");
    for (const std::string& name : files())
        EXPECT_TRUE(name == "prog.lst" || name == "prog.noi" ||
                    (name.rfind("prog.noi.", 0) == 0 && name.size() == 15))
            << name;
}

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
        for (const auto& [name, leads_to] : c.links)
            EXPECT_EQ(fs::read_symlink(dir / name), leads_to);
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
    fs::create_hard_link(dir / "prog.noi", dir / "other.noi");
    EXPECT_EQ(run({"prog"}).status, 0);
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(read_file(dir / "other.noi"), its_definition);
    EXPECT_TRUE(fs::equivalent(dir / "prog.noi", dir / "other.noi"));
}

TEST_F(Symdef, RefusesADefinitionFileTheUserMayNotWrite)
{
    if (windows_program)
        GTEST_SKIP() << "Wine keeps its settings in the starting user's home";
    fs::permissions(dir, fs::perms::all);  // the directory would allow a rename
    write_file(dir / "prog.lst", one_symbol);
    write_old_definitions(dir / "prog.noi");
    fs::permissions(dir / "prog.noi", fs::perms::owner_read | fs::perms::group_read |
                                          fs::perms::others_read);
    RunOptions as_nobody;
    as_nobody.unprivileged = true;
    Outcome r = run_symdef(dir, {"prog"}, as_nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot create 'prog.noi': Permission denied\n");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

TEST_F(Symdef, WritesInPlaceWhereNoNewFileMayBeMade)
{
    if (windows_program)
        GTEST_SKIP() << "Wine keeps its settings in the starting user's home";
    write_file(dir / "prog.lst", one_symbol);
    write_old_definitions(dir / "prog.noi");
    fs::permissions(dir / "prog.noi", fs::perms::all);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    RunOptions as_nobody;
    as_nobody.unprivileged = true;
    Outcome r = run_symdef(dir, {"prog"}, as_nobody);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);

    // Nor can a definition file be made there.
    fs::remove(dir / "prog.noi");
    r = run_symdef(dir, {"prog"}, as_nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot create 'prog.noi': Permission denied\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst"}));
}

TEST_F(Symdef, KeepsMessagesOutOfFilesWhenStandardStreamsAreClosed)
{
    if (windows_program)
        GTEST_SKIP() << "Wine decides what a closed stream becomes for a Windows program";
    const std::vector<int> closings[] = {{0}, {2}, {0, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : closings) {
        SCOPED_TRACE(closed.size());
        RunOptions options;
        options.closed_streams = closed;
        write_file(dir / "prog.lst", one_symbol);
        EXPECT_EQ(run_symdef(dir, {"prog"}, options).status, 0);
        EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);

        // The message about a definition file that is the listing must not
        // land in either.
        fs::remove(dir / "prog.noi");
        fs::create_hard_link(dir / "prog.lst", dir / "prog.noi");
        EXPECT_EQ(run_symdef(dir, {"prog"}, options).status, 1);
        EXPECT_EQ(read_file(dir / "prog.lst"), one_symbol);
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
    }
}

TEST_F(Symdef, LeavesOneWholeResultWhenRunsOverlap)
{
    std::string listing, definitions;
    for (int i = 0; i < 100000; ++i) {
        listing += "S" + std::to_string(i) + " DATA " + std::to_string(i) + "H\n";
        definitions += "DEF S" + std::to_string(i) + " " + std::to_string(i) + "H\r\n";
    }
    write_file(dir / "prog.lst", listing);
    write_old_definitions(dir / "prog.noi");
    std::vector<Started> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(start_symdef(dir, {"prog"}));
    for (const Started& started : runs) {
        Outcome r = wait_symdef(started);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(read_file(dir / "prog.noi"), definitions);
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

}  // namespace
