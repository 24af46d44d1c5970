// Runs the built symdef in a fresh temporary directory per test and checks its
// exit status, what it prints and the exact bytes of the files it leaves.
// Built with SYMDEF_LAUNCHER, it runs a Windows symdef.exe under that launcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    int status;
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

// Runs symdef with the arguments, in dir, with nothing on standard input,
// and with files limited to `file_size_limit` bytes.
Outcome run_symdef(const fs::path& dir, const std::vector<std::string>& arguments,
                   rlim_t file_size_limit = RLIM_INFINITY)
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

    fs::path out = dir / ".stdout", err = dir / ".stderr";
    pid_t child = fork();
    if (child == 0) {
        rlimit limit{file_size_limit, file_size_limit};
        if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        int in_fd = open("/dev/null", O_RDONLY);
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 ||
            dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    Outcome result{WEXITSTATUS(status), console_text(read_file(out)), console_text(read_file(err))};
    fs::remove(out);
    fs::remove(err);
    return result;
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
            names.push_back(fs::relative(entry.path(), dir).generic_string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

const std::string one_symbol = "START CODE 100H\n";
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
    };
    std::vector<Naming> all(std::begin(namings), std::end(namings));
    if (windows_program)
        all.push_back({{"work\\prog"}, "work/prog.lst", "work/prog.noi"});
    for (const Naming& naming : all) {
        SCOPED_TRACE(naming.listing);
        fs::create_directories((dir / naming.listing).parent_path());
        write_file(dir / naming.listing, one_symbol);
        Outcome r = run(naming.arguments);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(dir / naming.definitions), its_definition);
        EXPECT_EQ(read_file(dir / naming.listing), one_symbol);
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
    EXPECT_TRUE(files().empty());
}

TEST_F(Symdef, RefusesABaseNameTooLongForItsFileNames)
{
    for (std::size_t size : {252, 5000}) {
        std::string base(size, 'n');
        Outcome r = run({base});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "symdef: base name too long: " + std::to_string(size) +
                             " characters, at most 251\n");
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

TEST_F(Symdef, ReportsAFileSizeLimit)
{
    if (windows_program)
        GTEST_SKIP() << "Windows has no file size limit";
    std::string listing, definitions;
    for (int i = 0; i < 1000; ++i) {
        listing += "S" + std::to_string(i) + " NUMBER " + std::to_string(i) + "\n";
        definitions += "DEF S" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
    }
    write_file(dir / "prog.lst", listing);
    Outcome r = run_symdef(dir, {"prog"}, 4096);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "symdef: cannot write 'prog.noi': File too large\n");
    EXPECT_EQ(read_file(dir / "prog.noi"), definitions.substr(0, 4096));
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

}  // namespace
