// Where Windows cannot replace a file that a reader holds open in one step,
// the old file steps aside for the new one. Nothing of the user's is ever
// deleted on the way: an old file that cannot take its name again stays
// aside, and the message says where.
#include "run_symdef.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace {

// The tests of this file that need no table.
class SteppingAside : public Symdef {};

#ifdef SYMDEF_HOLD_OPEN

// The Wine server of the tests' prefix, which renames files for the
// programs, or 0 where it cannot be found from here.
pid_t wine_server()
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string name = read_file(entry.path() / "comm");
        std::string environment = read_file(entry.path() / "environ");
        if (name.rfind("wineserver", 0) == 0 &&
            environment.find(std::string("WINEPREFIX=") + SYMDEF_WINEPREFIX + '\0') !=
                std::string::npos)
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

bool traced(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stol(line.substr(10)) != 0;
    }
    return false;
}

// strace, attached to the Wine server, holds each rename of `path` for 0.3 s
// before it is made, until the returned process is ended.
pid_t hold_renames_of(pid_t server, const fs::path& path)
{
    pid_t tracer = fork();
    if (tracer == 0) {
        std::string pid = std::to_string(server);
        execlp("strace", "strace", "-qq", "-o", "/dev/null", "-p", pid.c_str(), "-P",
               path.c_str(), "-e", "trace=rename,renameat,renameat2", "-e",
               "inject=rename,renameat,renameat2:delay_enter=300000", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int tries = 0; tries < 500 && !traced(server); ++tries)
        usleep(10000);
    return tracer;
}

void end(pid_t tracer)
{
    kill(tracer, SIGINT);  // strace lets the server go on
    waitpid(tracer, nullptr, 0);
}

// A folder takes the name prog.noi in the moment that the old file stands
// aside, held by a reader that shares its deletion: the new file cannot take
// the name, nor the old file come back. The old file stays aside, named in
// the message, and the new one is removed.
TEST_F(SteppingAside, KeepsTheOldFileAsideWhereItCannotTakeItsNameAgain)
{
    if (!shell("command -v strace >/dev/null"))
        GTEST_SKIP() << "needs strace (Debian package strace)";
    pid_t server = wine_server();
    if (server == 0)
        GTEST_SKIP() << "the Wine server of the tests' prefix is not a process of this system";
    listing_and_old_definitions();
    Started holder;
    ASSERT_TRUE(hold_open(dir, "prog.noi", "rwd", holder)) << "the helper never held it";
    pid_t tracer = hold_renames_of(server, dir / "prog.noi");
    ASSERT_TRUE(traced(server)) << "strace did not attach to the Wine server";
    Started symdef = start_symdef(dir, {"prog"});
    bool taken = false;
    for (int tries = 0; tries < 100000 && !taken; ++tries) {
        if (waitpid(symdef.child, nullptr, WNOHANG) != 0)
            break;
        struct stat status {};
        taken = lstat((dir / "prog.noi").c_str(), &status) != 0 &&
                mkdir((dir / "prog.noi").c_str(), 0755) == 0;
        usleep(100);
    }
    Outcome r = wait_symdef(symdef);
    end(tracer);
    let_go(dir, holder);
    ASSERT_TRUE(taken) << "the name was never free";
    std::string aside;
    for (const std::string& name : files()) {
        if (name.back() == '~')
            aside = name;
    }
    ASSERT_FALSE(aside.empty()) << "the old file is gone";
    expect_old_definitions(dir / aside);
    EXPECT_EQ(r.status, 1);
    const std::string first = "symdef: cannot replace 'prog.noi': Access denied\n";
    EXPECT_EQ(r.err.substr(0, first.size()), first);
    EXPECT_NE(r.err.find("symdef: the old definitions are kept in '"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - aside.size() - 2), aside + "'\n");
    EXPECT_TRUE(fs::is_directory(dir / "prog.noi"));
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi", aside}));
}

// The longest base name symdef takes still has room for the name the old
// file steps aside to.
TEST_F(SteppingAside, StepsAsideForTheLongestBaseName)
{
    const std::string base(251, 'b');
    write_file(dir / (base + ".lst"), one_symbol);
    write_old_definitions(dir / (base + ".noi"));
    Started holder;
    ASSERT_TRUE(hold_open(dir, base + ".noi", "rwd", holder)) << "the helper never held it";
    Outcome r = run({base});
    let_go(dir, holder);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / (base + ".noi")), its_definition);
    EXPECT_EQ(files(), (std::vector<std::string>{base + ".lst", base + ".noi"}));
}

#endif

}  // namespace
