// A definition file reached through symbolic links: the file that the
// links lead to is replaced, a link that cannot be followed is reported,
// and a link whose text need not name its file is written in place.
#include "run_symdef.h"
#include "test_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The tests of this file that need no table.
class LinkFollowing : public Symdef {};

TEST_F(LinkFollowing, NeverEmptiesTheListingThroughALink)
{
    write_file(dir / "prog.lst", one_symbol);
    fs::create_symlink("prog.lst", dir / "prog.noi");
    fs::create_directory(dir / "hard");
    write_file(dir / "hard/prog.lst", one_symbol);
    fs::create_hard_link(dir / "hard/prog.lst", dir / "hard/prog.noi");
    for (const char* base : {"prog", "hard/prog"}) {
        EXPECT_EQ(run({base}).status, 1);
        EXPECT_EQ(read_file(dir / (std::string(base) + ".lst")), one_symbol);
    }
}

struct Links {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it leads to
    std::string file;                                        // the file replaced
    bool exists;
};

// A chain of `count` links from prog.noi to out/real.noi.
std::vector<std::pair<std::string, std::string>> chain(int count)
{
    std::vector<std::pair<std::string, std::string>> links;
    for (int i = 0; i < count; ++i)
        links.push_back({i == 0 ? "prog.noi" : "out/link" + std::to_string(i),
                         i + 1 == count ? (i == 0 ? "out/real.noi" : "real.noi")
                                        : (i == 0 ? "out/link1" : "link" + std::to_string(i + 1))});
    return links;
}

// Link texts of 3000 bytes each, 6000 joined.
const std::string long_way = repeat("./", 1500);

// A link text that starts with / names a path inside the test's folder.
const Links links[] = {
    {"one link", {{"prog.noi", "out/real.noi"}}, "out/real.noi", true},
    {"two links", {{"prog.noi", "out/step.noi"}, {"out/step.noi", "../out/real.noi"}},
     "out/real.noi", true},
    {"an absolute link", {{"prog.noi", "/out/real.noi"}}, "out/real.noi", true},
    {"a link to a new file", {{"prog.noi", "out/new.noi"}}, "out/new.noi", false},
    {"the longest chain the system follows", chain(40), "out/real.noi", true},
    {"links longer than a path when joined",
     {{"prog.noi", long_way + "out/step.noi"}, {"out/step.noi", long_way + "real.noi"}},
     "out/real.noi", true},
};

class Linked : public Symdef, public ::testing::WithParamInterface<Links> {
protected:
    std::string text_of(const std::string& text) const
    {
        return text[0] == '/' ? (dir / text.substr(1)).string() : text;
    }
};

TEST_P(Linked, ReplacesTheFileThatASymbolicLinkLeadsTo)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix symbolic link to the program as a plain file";
    const Links& c = GetParam();
    write_file(dir / "prog.lst", one_symbol);
    fs::create_directory(dir / "out");
    if (c.exists)
        write_old_definitions(dir / c.file);
    ino_t old_inode = c.exists ? inode_of(dir / c.file) : 0;
    for (const auto& [name, leads_to] : c.links)
        fs::create_symlink(text_of(leads_to), dir / name);
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& [name, leads_to] : c.links)
        EXPECT_EQ(fs::read_symlink(dir / name), text_of(leads_to));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.file)));
    EXPECT_EQ(read_file(dir / c.file), its_definition);
    if (c.exists) {
        EXPECT_NE(inode_of(dir / c.file), old_inode) << "not replaced whole";
    }
    // No temporary file is left beside the link or the file.
    std::vector<std::string> expected = {"out", "prog.lst", c.file};
    for (const auto& link : c.links)
        expected.push_back(link.first);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
}

INSTANTIATE_TEST_SUITE_P(Links, Linked, ::testing::ValuesIn(links), row_name<Links>);

TEST_F(LinkFollowing, ReportsALinkThatCannotBeFollowed)
{
    if (windows_program)
        GTEST_SKIP() << "Wine shows a Unix symbolic link to the program as a plain file";
    write_file(dir / "prog.lst", one_symbol);
    fs::create_directory(dir / "out");
    write_old_definitions(dir / "out/real.noi");
    for (const auto& [from, to] : chain(41))
        fs::create_symlink(to, dir / from);
    Outcome r = run({"prog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "symdef: cannot replace 'prog.noi': Too many levels of symbolic links\n");
    expect_old_definitions(dir / "out/real.noi");
}

// The text of a link into /proc names the path that its file had when it was
// opened: once that name is removed, the text ends in " (deleted)", a path
// that anyone who may write in that folder can make. The file that the link
// leads to is written in place, and the file at that path is left alone.
struct TextNamingAnotherFile {
    const char* name;
    bool through_standard_output;  // prog.noi leads to /dev/stdout, or else into /proc
};

const TextNamingAnotherFile texts_naming_another_file[] = {
    {"a link into /proc", false},
    {"a link to /dev/stdout", true},
};

class LinkText : public Symdef, public ::testing::WithParamInterface<TextNamingAnotherFile> {};

TEST_P(LinkText, WritesInPlaceWhereALinksTextNamesAnotherFile)
{
    if (windows_program)
        GTEST_SKIP() << "links into /proc are Linux's";
    if (portable_calls)
        GTEST_SKIP() << "links into /proc are told apart by Linux's openat2, which the portable calls do without";
    const TextNamingAnotherFile& c = GetParam();
    write_file(dir / "prog.lst", one_symbol);
    fs::create_directory(dir / "x");
    write_old_definitions(dir / "x/real.noi");
    fs::create_hard_link(dir / "x/real.noi", dir / "kept.noi");
    int opened = open((dir / "x/real.noi").c_str(), O_WRONLY);
    ASSERT_GE(opened, 0);
    fs::remove(dir / "x/real.noi");
    const fs::path decoy = dir / "x/real.noi (deleted)";
    write_old_definitions(decoy);
    ino_t decoy_inode = inode_of(decoy), real_inode = inode_of(dir / "kept.noi");
    RunOptions options;
    if (c.through_standard_output) {
        fs::create_symlink("/dev/stdout", dir / "prog.noi");
        options.standard_output = opened;
    } else {
        fs::create_symlink("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(opened),
                           dir / "prog.noi");
    }
    Outcome r = run_symdef(dir, {"prog"}, options);
    close(opened);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "kept.noi"), its_definition);
    EXPECT_EQ(inode_of(dir / "kept.noi"), real_inode);
    expect_old_definitions(decoy);
    EXPECT_EQ(inode_of(decoy), decoy_inode);
    EXPECT_EQ(files(), (std::vector<std::string>{"kept.noi", "prog.lst", "prog.noi", "x",
                                                 "x/real.noi (deleted)"}));
}

INSTANTIATE_TEST_SUITE_P(Texts, LinkText, ::testing::ValuesIn(texts_naming_another_file),
                         row_name<TextNamingAnotherFile>);

// A script appends to a log and hands it to symdef as a standard stream or
// descriptor 3, through a link to /dev/stdout or /dev/fd/3. The log is
// written in place, as a redirection writes it, and what the script writes
// afterwards still reaches the log by its name.
struct StreamLink {
    const char* name;
    int fd;  // the descriptor that the script hands the log to symdef as
    const char* link;
};

const StreamLink stream_links[] = {
    {"standard output", 1, "/dev/stdout"},
    {"descriptor 3", 3, "/dev/fd/3"},
};

class LinkToAStream : public Symdef, public ::testing::WithParamInterface<StreamLink> {};

TEST_P(LinkToAStream, WritesThroughALinkToAStreamAsARedirectionWould)
{
    if (windows_program)
        GTEST_SKIP() << "links into /proc are Linux's";
    if (portable_calls)
        GTEST_SKIP() << "links into /proc are told apart by Linux's openat2, which the portable calls do without";
    const StreamLink& c = GetParam();
    write_file(dir / "prog.lst", one_symbol);
    write_file(dir / "log", "an earlier line of the log\n");
    ino_t log_inode = inode_of(dir / "log");
    int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(log, 0);
    fs::create_symlink(c.link, dir / "prog.noi");
    RunOptions options;
    (c.fd == 1 ? options.standard_output : options.descriptor_3) = log;
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(write(log, "later\n", 6), 6);
    close(log);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(inode_of(dir / "log"), log_inode);
    EXPECT_EQ(read_file(dir / "log"), its_definition + "later\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"log", "prog.lst", "prog.noi"}));
}

INSTANTIATE_TEST_SUITE_P(LinkedStreams, LinkToAStream, ::testing::ValuesIn(stream_links),
                         row_name<StreamLink>);

// Without openat2 (Linux before 5.6, or a seccomp filter that refuses it,
// with ENOSYS or EPERM) a link into /proc cannot be told from another: a
// definition file that is a link is written in place, and one that is not
// is still replaced whole.
struct WithoutOpenat2 {
    const char* name;
    const char* error;
    bool link;  // prog.noi is a link to real.noi, or else the file itself
};

const WithoutOpenat2 without_openat2[] = {
    {"a file, ENOSYS", "ENOSYS", false},
    {"a link, ENOSYS", "ENOSYS", true},
    {"a file, EPERM", "EPERM", false},
    {"a link, EPERM", "EPERM", true},
};

class NoOpenat2 : public Symdef, public ::testing::WithParamInterface<WithoutOpenat2> {};

TEST_P(NoOpenat2, WritesALinkInPlaceWhereTheKernelCannotTellALinkIntoProc)
{
    if (const char* why = why_calls_cannot_be_injected())
        GTEST_SKIP() << why;
    if (portable_calls)
        GTEST_SKIP() << "the portable calls make no openat2 call to fail";
    const WithoutOpenat2& c = GetParam();
    listing_and_old_definitions("real.noi");
    if (c.link)
        fs::create_symlink("real.noi", dir / "prog.noi");
    else
        fs::rename(dir / "real.noi", dir / "prog.noi");
    ino_t old_inode = inode_of(dir / "prog.noi");
    RunOptions options;
    fail_every_call(options, "openat2", c.error);
    Outcome r = run_symdef(dir, {"prog"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "prog.noi"), its_definition);
    EXPECT_EQ(inode_of(dir / "prog.noi") == old_inode, c.link);
}

INSTANTIATE_TEST_SUITE_P(WithoutOpenat2, NoOpenat2, ::testing::ValuesIn(without_openat2),
                         row_name<WithoutOpenat2>);

}  // namespace
