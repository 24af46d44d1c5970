// Every message, in the words of the documentation: each line that a failing
// run prints must match a row of README.md's tables, and a DIAGNOSTICS entry
// of the manual page.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// The tests of this file that need no table.
class Diagnostics : public Symdef {};

const fs::path source = fs::path(SYMDEF_EXAMPLES).parent_path();

// The messages of README.md's tables, in which REASON stands for the
// system's reason and prog for any base name.
std::vector<std::string> readme_messages()
{
    std::ifstream readme(source / "README.md");
    const std::string row = "| `symdef: ";
    std::vector<std::string> messages;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind(row, 0) == 0)
            messages.push_back(line.substr(3, line.find('`', 3) - 3));
    }
    return messages;
}

// The words of a macro line such as .BI "cannot open \(aq" base ".lst\(aq: " reason,
// joined as the manual shows them.
std::string macro_text(const std::string& line)
{
    // .B and .I join their words with spaces, .BI and the like alternate
    // fonts without one.
    bool alternating = line.size() > 2 && line[2] != ' ';
    std::string text;
    std::size_t at = line.find(' ');
    while (at != std::string::npos && at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        if (!alternating && !text.empty())
            text += ' ';
        if (line[at] == '"') {
            std::size_t end = line.find('"', at + 1);
            text += line.substr(at + 1, end - at - 1);
            at = end == std::string::npos ? end : end + 1;
        } else {
            std::size_t end = line.find(' ', at);
            text += line.substr(at, end - at);
            at = end;
        }
    }
    for (const auto& [from, to] : {std::pair{"\\(aq", "'"}, std::pair{"\\-", "-"}}) {
        for (std::size_t found; (found = text.find(from)) != std::string::npos;)
            text.replace(found, std::string(from).size(), to);
    }
    return text;
}

// The manual's DIAGNOSTICS entries, each a tagged paragraph whose tag is a
// message after "symdef: ", with base for the base name and reason for the
// system's reason; a reason of symdef's own that an entry gives in bold
// counts as a message too.
std::vector<std::string> manual_messages()
{
    std::ifstream manual(source / "doc/symdef.1");
    std::vector<std::string> messages;
    bool in_diagnostics = false, tag_next = false;
    std::string tag;
    for (std::string line; std::getline(manual, line);) {
        if (line.rfind(".SH ", 0) == 0)
            in_diagnostics = line == ".SH DIAGNOSTICS";
        bool bold = line.rfind(".BI ", 0) == 0 || line.rfind(".B ", 0) == 0;
        if (in_diagnostics && bold && tag_next) {
            tag = macro_text(line);
            messages.push_back("symdef: " + tag);
        } else if (in_diagnostics && bold && tag.size() > 6 &&
                   tag.compare(tag.size() - 6, 6, "reason") == 0) {
            messages.push_back("symdef: " + tag.substr(0, tag.size() - 6) + macro_text(line));
        }
        tag_next = line == ".TP";
    }
    for (std::string& message : messages) {
        for (const auto& [from, to] : {std::pair{"base.", "prog."}, std::pair{"symdef base", "symdef prog"},
                                       std::pair{"reason", "REASON"}, std::pair{"count", "N"}}) {
            for (std::size_t at; (at = message.find(from)) != std::string::npos;)
                message.replace(at, std::string(from).size(), to);
        }
    }
    return messages;
}

bool matches(const std::string& line, std::size_t at, const std::string& pattern, std::size_t from)
{
    if (from == pattern.size())
        return at == line.size();
    for (const std::string wildcard : {"REASON", "prog", "N"}) {
        if (pattern.compare(from, wildcard.size(), wildcard) != 0)
            continue;
        for (std::size_t end = at; end <= line.size(); ++end) {
            if (matches(line, end, pattern, from + wildcard.size()))
                return true;
        }
        return false;
    }
    return at < line.size() && line[at] == pattern[from] && matches(line, at + 1, pattern, from + 1);
}

bool matches_any(const std::string& line, const std::vector<std::string>& patterns)
{
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return matches(line, 0, p, 0); });
}

struct Message {
    const char* name;
    bool posix_only;
    std::vector<std::string> arguments;
    void (*set_up)(const fs::path& dir);
    std::string lines;  // all that is printed
    int status = 1;
};

std::vector<Message> messages()
{
    return {
        {"a listing that cannot be read", true, {"prog"},
         [](const fs::path& d) { fs::create_directory(d / "prog.lst"); },
         "symdef: cannot read 'prog.lst': Is a directory\n"},
        {"a listing that Windows cannot open", false, {"prog"},
         [](const fs::path& d) {
             if (windows_program)
                 fs::create_directory(d / "prog.lst");
         },
         windows_program ? "symdef: cannot open 'prog.lst': Access denied\n"
                         : "symdef: cannot open 'prog.lst': No such file or directory\n"},
        // On Windows, the system's own words for the listing too.
        {"a listing that is a link to itself", false, {"prog"},
         [](const fs::path& d) { fs::create_symlink("prog.lst", d / "prog.lst"); },
         windows_program ? "symdef: cannot open 'prog.lst': The filename cannot be resolved\n"
                         : "symdef: cannot open 'prog.lst': Too many levels of symbolic links\n"},
        {"no folder for a new definition file", true, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             fs::create_symlink("missing/prog.noi", d / "prog.noi");
         },
         "symdef: cannot create 'prog.noi': No such file or directory\n"},
        {"a definition file that is a folder", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             fs::create_directory(d / "prog.noi");
         },
         // On Windows, the system's own words, here Wine's.
         std::string("symdef: cannot replace 'prog.noi': ") +
             (windows_program ? "Access denied\n" : "Is a directory\n")},
        // The system's own reason, not one made up for it.
        {"a link that leads to itself", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             fs::create_symlink("prog.noi", d / "prog.noi");
         },
         windows_program ? "symdef: cannot create 'prog.noi': The filename cannot be resolved\n"
                         : "symdef: cannot replace 'prog.noi': Too many levels of symbolic links\n"},
        {"a definition file that is the listing", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             fs::create_hard_link(d / "prog.lst", d / "prog.noi");
         },
         "symdef: cannot replace 'prog.noi': it is the listing itself\n"},
        // Little output fails as the file is closed, much of it while it is
        // written.
        {"a full disk found at the end", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", one_symbol);
             fs::create_symlink(full_device(d), d / "prog.noi");
         },
         "symdef: cannot write 'prog.noi': No space left on device\n"},
        {"a full disk found at once", false, {"prog"},
         [](const fs::path& d) {
             write_file(d / "prog.lst", repeat(one_symbol, 100000));
             fs::create_symlink(full_device(d), d / "prog.noi");
         },
         "symdef: cannot write 'prog.noi': No space left on device\n"},
        // Any word that starts with a hyphen gets the hint, and no file is needed.
        {"an option", false, {"--x"}, [](const fs::path&) {},
         "symdef: cannot open '--x.lst': " + no_such_file + "\n"
         "symdef: there are no options; usage: symdef BASE\n"},
        {"a short option", false, {"-x"}, [](const fs::path&) {},
         "symdef: cannot open '-x.lst': " + no_such_file + "\n"
         "symdef: there are no options; usage: symdef BASE\n"},
        // The hint is for a listing that is not there, not one that fails.
        {"an option whose listing cannot be opened", true, {"-x"},
         [](const fs::path& d) { fs::create_symlink("-x.lst", d / "-x.lst"); },
         "symdef: cannot open '-x.lst': Too many levels of symbolic links\n"},
        // No hint to run symdef with an empty base name.
        {"the listing named by its extension alone", false, {".lst"},
         [](const fs::path& d) { write_file(d / ".lst", one_symbol); },
         "symdef: cannot open '.lst.lst': " + no_such_file + "\n"},
        {"the name of a listing that is not there", false, {"gone.lst"}, [](const fs::path&) {},
         "symdef: cannot open 'gone.lst.lst': " + no_such_file + "\n"},
        // The byte count is the name's UTF-8, its folders included.
        {"a base name too long", false, {std::string(252, 'n')}, [](const fs::path&) {},
         "symdef: base name too long: 252 bytes, at most 251\n", 2},
        {"a base name far too long", false, {"d/" + std::string(4998, 'n')}, [](const fs::path&) {},
         "symdef: base name too long: 5000 bytes, at most 251\n", 2},
        {"a base name of many bytes in few characters", false, {repeat("名", 84)},
         [](const fs::path&) {}, "symdef: base name too long: 252 bytes, at most 251\n", 2},
        {"help to a full output", true, {"--help"},
         [](const fs::path& d) { fs::create_symlink("/dev/full", d / "out"); },
         "symdef: cannot write 'standard output': No space left on device\n"},
        // A FIFO would hold a run that opened it to see whether it is there.
        {"the listing's own name", false, {"prog.lst"},
         [](const fs::path& d) {
             if (windows_program)
                 write_file(d / "prog.lst", one_symbol);
             else
                 EXPECT_EQ(mkfifo((d / "prog.lst").c_str(), 0600), 0);
         },
         "symdef: cannot open 'prog.lst.lst': " + no_such_file + "\n"
         "symdef: to convert 'prog.lst', run: symdef prog\n"},
    };
}

class Messages : public Symdef, public ::testing::WithParamInterface<Message> {};

TEST_P(Messages, SaysWhatFailedInTheWordsOfTheDocumentation)
{
    const std::vector<std::string> readme = readme_messages(), manual = manual_messages();
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(manual.empty());
    const Message& c = GetParam();
    if (c.posix_only && windows_program)
        GTEST_SKIP() << "set up the POSIX way";
    c.set_up(dir);
    // Standard output goes where a link named out leads, if there is one.
    RunOptions options;
    options.alarm_seconds = 10;
    if (fs::is_symlink(dir / "out"))
        options.standard_output = open((dir / "out").c_str(), O_WRONLY);
    Outcome r = run_symdef(dir, c.arguments, options);
    if (options.standard_output >= 0)
        close(options.standard_output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.lines);
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(matches_any(line, readme)) << "not in README.md: " << line;
        EXPECT_TRUE(matches_any(line, manual)) << "not in the manual: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, Messages, ::testing::ValuesIn(messages()), row_name<Message>);

// A listing that another program holds without sharing it is reported in
// the system's own words.
#ifdef SYMDEF_HOLD_OPEN
TEST_F(Diagnostics, SaysWhyAListingHeldByAnotherProgramCannotBeOpened)
{
    write_file(dir / "prog.lst", one_symbol);
    Started holder;
    ASSERT_TRUE(hold_open(dir, "prog.lst", "", holder)) << "the helper never held prog.lst";
    Outcome r = run({"prog"});
    let_go(dir, holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot open 'prog.lst': Sharing violation\n");
}
#endif

}  // namespace
