// Preloaded into symdef by a test (LD_PRELOAD): the clock and the process id
// that a temporary file's name is drawn from stand still, so that a run
// draws the same names as the run before it.
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

extern "C" int clock_gettime(clockid_t, struct timespec* now) noexcept
{
    now->tv_sec = 1;
    now->tv_nsec = 1;
    return 0;
}

extern "C" pid_t getpid() noexcept
{
    return 1;
}
