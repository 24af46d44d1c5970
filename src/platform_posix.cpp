// The primitives of platform.h on POSIX systems.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int most_link_hops = 40;

// Every signal that ends a program by default and that a program may catch,
// but for those that a fault raises.
const int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM,
                              SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

// The temporary file that such a signal removes. Changed only while those
// signals are blocked, so the handler never sees it half set.
const char* pending_temporary = nullptr;

extern "C" void remove_temporary_and_end(int signal_number)
{
    if (pending_temporary)
        unlink(pending_temporary);
    // The handler was reset to the default action: end as the signal says.
    raise(signal_number);
}

void block_ending_signals(int how)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : ending_signals)
        sigaddset(&signals, signal_number);
    sigprocmask(how, &signals, nullptr);
}

void catch_ending_signals()
{
    for (int signal_number : ending_signals) {
        struct sigaction action {};
        sigaction(signal_number, nullptr, &action);
        if (action.sa_handler == SIG_IGN)  // as under nohup: stay immune
            continue;
        action.sa_handler = remove_temporary_and_end;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

void set_facts(const struct stat& status, FileFacts& facts)
{
    facts.device = static_cast<std::uint64_t>(status.st_dev);
    facts.index = static_cast<std::uint64_t>(status.st_ino);
    facts.regular = S_ISREG(status.st_mode);
    facts.links = static_cast<unsigned long>(status.st_nlink);
    facts.owner = static_cast<unsigned long>(status.st_uid);
    facts.group = static_cast<unsigned long>(status.st_gid);
    facts.mode = static_cast<unsigned long>(status.st_mode & 07777);
}

}  // namespace

const bool names_take_whole_characters = false;

bool guard_run()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    std::signal(SIGXFSZ, SIG_IGN);
    catch_ending_signals();
    return true;
}

void write_message(const char* text)
{
    std::fputs(text, stderr);
}

int open_existing(const char* name, bool& created)
{
    created = false;
    return open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

bool describe(int fd, FileFacts& facts)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    set_facts(status, facts);
    return true;
}

bool describe_path(const char* path, FileFacts& facts)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    set_facts(status, facts);
    return true;
}

// Follows the name's symbolic links one by one, as opening it does.
bool resolve_links(const char* name, int, char* target)
{
    if (std::strlen(name) >= resolved_name_size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(target, name);
    for (int hop = 0; hop < most_link_hops; ++hop) {
        char link[resolved_name_size];
        ssize_t size = readlink(target, link, sizeof link);
        if (size < 0)
            return true;
        std::size_t kept = link[0] == '/' ? 0 : directory_size(target);
        if (kept + static_cast<std::size_t>(size) >= resolved_name_size) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(target + kept, link, static_cast<std::size_t>(size));
        target[kept + static_cast<std::size_t>(size)] = '\0';
    }
    errno = ELOOP;
    return false;
}

std::size_t directory_size(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? static_cast<std::size_t>(slash - path + 1) : 0;
}

std::uint64_t temporary_name_seed(int attempt)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
           static_cast<std::uint64_t>(getpid()) << 12 ^ static_cast<std::uint64_t>(attempt) << 52;
}

int create_temporary(const char* name, bool private_file)
{
    block_ending_signals(SIG_BLOCK);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                  private_file ? 0600 : 0666);
    int reason = errno;
    if (fd >= 0)
        pending_temporary = name;
    block_ending_signals(SIG_UNBLOCK);
    errno = reason;
    return fd;
}

bool adopt_owner(int fd, const FileFacts& replaced)
{
    return fchown(fd, static_cast<uid_t>(replaced.owner), static_cast<gid_t>(replaced.group)) == 0;
}

bool adopt_mode(int fd, const FileFacts& replaced)
{
    return fchmod(fd, static_cast<mode_t>(replaced.mode)) == 0;
}

bool move_into_place(const char* temporary, const char* target, bool)
{
    block_ending_signals(SIG_BLOCK);
    bool moved = rename(temporary, target) == 0;
    int reason = errno;
    if (moved)
        pending_temporary = nullptr;
    block_ending_signals(SIG_UNBLOCK);
    errno = reason;
    return moved;
}

void remove_temporary(const char* name)
{
    block_ending_signals(SIG_BLOCK);
    unlink(name);
    pending_temporary = nullptr;
    block_ending_signals(SIG_UNBLOCK);
}

bool empty_file(int fd)
{
    return ftruncate(fd, 0) == 0;
}

void close_file(int fd)
{
    close(fd);
}

void remove_file(const char* name)
{
    unlink(name);
}
