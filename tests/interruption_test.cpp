// A run ended in the middle: every signal that ends a program removes the
// temporary file and leaves the old definition file as it was, one that the
// caller set to be ignored changes nothing, and a kill leaves at most a
// temporary file.
#include "run_symdef.h"

#include <unistd.h>

#include <csignal>

namespace {

// The tests of this file that need no table.
class Interrupted : public Symdef {};

class Interruption : public Symdef, public ::testing::WithParamInterface<int> {};

// Whether this process can send the signal at all: qemu-user emulates the
// real-time signals with the host's, keeps some of those for itself, and
// refuses to send the highest (EINVAL).
bool can_be_sent(int signal_number)
{
    sigset_t one, before;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(SIG_BLOCK, &one, &before);
    bool sent = kill(getpid(), signal_number) == 0;
    int received;
    if (sent)
        sigwait(&one, &received);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return sent;
}

TEST_P(Interruption, LeavesTheOldDefinitionsAndNoTemporaryFile)
{
    if (windows_program)
        GTEST_SKIP() << "a Windows program sees no POSIX signals";
    int signal_number = GetParam();
    if (!can_be_sent(signal_number))
        GTEST_SKIP() << "signal " << signal_number << " cannot be sent here: qemu-user has no "
                     << "host signal left to stand for it";
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, signal_number);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, signal_number);
    EXPECT_EQ(r.err, "");
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

std::vector<int> ending_signals()
{
    if (windows_program)
        return {SIGTERM};  // one row, to say why the rest are skipped
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
                                SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
#ifdef __linux__
    signals.insert(signals.end(), {SIGIO, SIGPWR, SIGSTKFLT});
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        signals.push_back(signal_number);
#endif
    return signals;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruption, ::testing::ValuesIn(ending_signals()),
                         [](const auto& info) {
                             return "Signal" + std::to_string(info.param);
                         });

// As under nohup: a signal ignored at the start stays ignored.
TEST_F(Interrupted, IgnoresTheSignalsThatTheCallerIgnores)
{
    if (windows_program)
        GTEST_SKIP() << "a Windows program sees no POSIX signals";
    write_old_definitions(dir / "prog.noi");
    RunOptions options;
    options.ignored_signals = {SIGHUP, SIGALRM};
    Outcome r = hold_mid_conversion(
        dir, 0,
        [](const fs::path&, pid_t child) {
            kill(child, SIGHUP);
            kill(child, SIGALRM);
        },
        options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "prog.noi"), definitions_as_fed()));
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}

TEST_F(Interrupted, LeavesTheOldDefinitionsWhenKilled)
{
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, SIGKILL);
    EXPECT_EQ(r.signal, SIGKILL);
    expect_old_definitions(dir / "prog.noi");
    for (const std::string& name : files())
        EXPECT_TRUE(name == "prog.lst" || name == "prog.noi" ||
                    (name.rfind("prog.noi.", 0) == 0 && name.size() == 15))
            << name;
}

#ifdef SYMDEF_LAUNCHER
TEST_F(Interrupted, LeavesTheOldDefinitionsOnCtrlC)
{
    // Wine turns SIGINT into Ctrl-C for the program, which then ends with
    // the status of an interrupted Windows program.
    write_old_definitions(dir / "prog.noi");
    Outcome r = hold_mid_conversion(dir, SIGINT);
    EXPECT_EQ(r.status, 0xC000013A & 0xFF);
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}
#endif

// Ctrl-C while the run waits for another program to let go of prog.noi
// ends it as an interrupt, with the old file kept and nothing left.
#ifdef SYMDEF_HOLD_OPEN
TEST_F(Interrupted, EndsAsAnInterruptWhileItWaitsForAReader)
{
    listing_and_old_definitions();
    Started holder;
    ASSERT_TRUE(hold_open(dir, "prog.noi", "rw", holder)) << "the helper never held it";
    Started symdef = start_symdef(dir, {"prog"});
    // Its new file, written whole, waits for the reader to let go.
    auto waiting = [&] {
        for (const std::string& name : files()) {
            if (is_temporary(name))
                return true;
        }
        return false;
    };
    for (int tries = 0; tries < 1000 && !waiting(); ++tries)
        usleep(10000);
    EXPECT_TRUE(waiting());
    kill(symdef.child, SIGINT);
    Outcome r = wait_symdef(symdef);
    let_go(dir, holder);
    EXPECT_EQ(r.status, 0xC000013A & 0xFF);
    expect_old_definitions(dir / "prog.noi");
    EXPECT_EQ(files(), (std::vector<std::string>{"prog.lst", "prog.noi"}));
}
#endif

}  // namespace
