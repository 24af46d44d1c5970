// The command line: the base name and the file names that follow from it,
// usage, and the hints for a newcomer's first mistakes.
#include "run_symdef.h"
#include "test_name.h"

#include <sys/stat.h>

#include <iterator>

namespace {

// The tests of this file that need no table.
class CommandLine : public Symdef {};

TEST_F(CommandLine, ConvertsTheExampleSilently)
{
    fs::copy_file(fs::path(SYMDEF_EXAMPLES) / "blink.lst", dir / "blink.lst");
    Outcome r = run({"blink"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "blink.noi"), read_file(fs::path(SYMDEF_EXAMPLES) / "blink.noi"));
}

struct Naming {
    const char* name;
    std::vector<std::string> arguments;
    std::string listing;
    std::string definitions;
};

// A base name that starts with / names a path inside the test's folder.
std::vector<Naming> namings()
{
    std::vector<Naming> all = {
        {"a plain name", {"prog"}, "prog.lst", "prog.noi"},
        {"the listing's own name", {"prog.lst"}, "prog.lst.lst", "prog.lst.noi"},
        {"capitals", {"PROG"}, "PROG.lst", "PROG.noi"},
        {"a folder", {"work/prog"}, "work/prog.lst", "work/prog.noi"},
        {"a name like the option -h", {"-h"}, "-h.lst", "-h.noi"},
        {"a name like an option", {"-x"}, "-x.lst", "-x.noi"},
        {"an absolute path", {"/abs/prog"}, "abs/prog.lst", "abs/prog.noi"},
        {"an empty name", {""}, ".lst", ".noi"},
        {"more arguments after the first", {"prog", "other", "--help"}, "prog.lst", "prog.noi"},
        {"a space", {"a b"}, "a b.lst", "a b.noi"},
        {"the longest name", {std::string(251, 'n')}, std::string(251, 'n') + ".lst",
         std::string(251, 'n') + ".noi"},
        {"Japanese", {"名前"}, "名前.lst", "名前.noi"},
        {"a Greek folder", {"κατάλογος/prog"}, "κατάλογος/prog.lst", "κατάλογος/prog.noi"},
        {"the longest name in characters of three bytes", {repeat("名", 83) + "ab"},
         repeat("名", 83) + "ab.lst", repeat("名", 83) + "ab.noi"},
    };
    if (windows_program)
        all.push_back({"a Windows separator", {"work\\prog"}, "work/prog.lst", "work/prog.noi"});
    return all;
}

class BaseName : public Symdef, public ::testing::WithParamInterface<Naming> {};

TEST_P(BaseName, NamesTheFilesAfterTheBaseName)
{
    Naming naming = GetParam();
    if (!naming.arguments[0].empty() && naming.arguments[0][0] == '/')
        naming.arguments[0] = (dir / naming.arguments[0].substr(1)).string();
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
            EXPECT_FALSE(is_temporary(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(BaseNames, BaseName, ::testing::ValuesIn(namings()), row_name<Naming>);

// Where the process's code page is the system's ANSI one (Windows before 10
// version 1903, Server 2016 and 2019), a name that it cannot hold would
// reach the program as another name: progł as progl, ｐｒｏｇ as prog. Such a
// name is refused and no other file is touched; a name that fits works. A
// copy whose manifest names a code page that Windows does not know stands in
// for such a system.
#ifdef SYMDEF_LAUNCHER
TEST_F(CommandLine, NeverTurnsABaseNameIntoAnother)
{
    std::string program = read_file(SYMDEF_PROGRAM);
    const std::size_t code_page = program.find(">UTF-8</activeCodePage>");
    ASSERT_NE(code_page, std::string::npos);
    program[code_page + 1] = 'x';
    fs::create_directory(dir / "bin");
    write_file(dir / "bin/symdef.exe", program);
    RunOptions options;
    options.program = (dir / "bin/symdef.exe").string();
    // Wine gives a Windows program the words typed in a UTF-8 locale whole.
    options.environment = {"LC_ALL=C.UTF-8"};
    for (const char* other : {"prog", "progl"}) {
        write_file(dir / (std::string(other) + ".lst"), one_symbol);
        write_old_definitions(dir / (std::string(other) + ".noi"));
    }
    for (const char* typed : {"progł", "ｐｒｏｇ"}) {
        SCOPED_TRACE(typed);
        Outcome r = run_symdef(dir, {typed}, options);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "symdef: the base name does not fit the system's code page; name the "
                         "files in its characters, or use Windows 10 version 1903 or later\n");
        expect_old_definitions(dir / "prog.noi");
        expect_old_definitions(dir / "progl.noi");
    }
    write_file(dir / "Ünïcödé.lst", one_symbol);
    Outcome r = run_symdef(dir, {"Ünïcödé"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "Ünïcödé.noi"), its_definition);
}
#endif

TEST_F(CommandLine, ExpandsNoWildcards)
{
    write_file(dir / "a1.lst", one_symbol);
    Outcome r = run({"a*"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("symdef: cannot open 'a*.lst': ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir / "a1.noi"));
}

TEST_F(CommandLine, WritesAnEmptyFileForAListingWithoutSymbols)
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

TEST_F(CommandLine, ConvertsAListingLargerThanItsBuffers)
{
    std::string listing, definitions;
    for (int i = 0; i < 20000; ++i) {
        std::string n = std::to_string(i);
        listing += "  " + n + " 0000 12 34   MOV A,B ; CODE\r\nS" + n + " DATA " + n + "H\r\n";
        definitions += "DEF S" + n + " " + n + "H\r\n";
    }
    write_file(dir / "big.lst", listing);
    EXPECT_EQ(run({"big"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "big.noi"), definitions));
}

TEST_F(CommandLine, ShowsUsageWithoutABaseName)
{
    Outcome r = run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: symdef BASE\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nsymdef " SYMDEF_VERSION "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(files().empty());
}

TEST_F(CommandLine, LeavesTheDefinitionFileAloneWithoutAListing)
{
    write_old_definitions(dir / "prog.noi");
    EXPECT_EQ(run({"prog"}).status, 1);
    expect_old_definitions(dir / "prog.noi");

    // Messages give every name as it is, in UTF-8 where they are not shown
    // on a console.
    fs::create_directory(dir / "κατάλογος");
    for (const std::string base : {"名前", "κατάλογος/名前"}) {
        Outcome r = run({base});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "symdef: cannot open '" + base + ".lst': " + no_such_file + "\n");
    }
}

struct Request {
    const char* name;
    std::string argument;
    bool windows_only;
    std::string out;  // what standard output shows, when no listing has the name
};

const std::string usage =
    "usage: symdef BASE\n"
    "Reads the listing BASE.lst and writes BASE.noi: one line \"DEF name value\"\n"
    "for every listing line whose second word is CODE, DATA, BIT or NUMBER.\n"
    "Exit status: 0 done, 1 a file failed, 2 a usage error.\n"
    "The manual: man symdef (on Windows, symdef.html beside symdef.exe).\n"
    "symdef " SYMDEF_VERSION "\n";

const Request requests[] = {
    {"help", "--help", false, usage},
    {"help, short", "-h", false, usage},
    {"the version", "--version", false, "symdef " SYMDEF_VERSION "\n"},
    {"Windows help", "/?", true, usage},
    {"Windows help with a hyphen", "-?", true, usage},
};

class Asks : public Symdef, public ::testing::WithParamInterface<Request> {};

// A base name may ask for the usage or the version, but only where no
// listing answers to it: then it is converted like any other.
TEST_P(Asks, AnswersHelpAndVersionWhereNoListingHasTheName)
{
    const Request& request = GetParam();
    Outcome r = run({request.argument});
    if (request.windows_only && !windows_program) {
        // Elsewhere a base name like any other, whose listing is missing.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("symdef: cannot open '" + request.argument + ".lst': " +
                                  no_such_file + "\n",
                              0),
                  0u)
            << r.err;
        return;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, request.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(files().empty());
    if (request.argument.find('?') != std::string::npos)
        return;  // no Windows file name
    const fs::path listing = dir / (request.argument + ".lst");
    write_file(listing, one_symbol);
    r = run({request.argument});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir / (request.argument + ".noi")), its_definition);
    if (!windows_program) {
        // One that cannot be opened is a listing all the same.
        fs::permissions(listing, fs::perms::none);
        RunOptions options;
        options.unprivileged = is_root();
        r = run_symdef(dir, {request.argument}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, Asks, ::testing::ValuesIn(requests), row_name<Request>);

// On Windows a name in another letter case, or one that Windows refuses,
// gets the hints that a missing listing gets; on POSIX systems letter case
// counts, and the name is a file's like any other.
TEST_F(CommandLine, HintsAsTheSystemNamesFiles)
{
    write_file(dir / "prog.LST", one_symbol);
    Outcome r = run({"prog.LST"});
    EXPECT_EQ(r.status, 1);
    std::string hint = windows_program ? "symdef: to convert 'prog.LST', run: symdef prog\n" : "";
    EXPECT_EQ(r.err, "symdef: cannot open 'prog.LST.lst': " + no_such_file + "\n" + hint);
    r = run({"-x?"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot open '-x?.lst': " +
                         std::string(windows_program ? "Invalid name" : no_such_file) +
                         "\nsymdef: there are no options; usage: symdef BASE\n");
}

}  // namespace
