// The file operations of files.h on POSIX systems.
#include "files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int most_link_hops = 40;

const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file that an interrupt removes. Changed only while the
// interrupts are blocked, so the handler never sees it half set.
const char* pending_temporary = nullptr;

extern "C" void remove_temporary_and_end(int signal_number)
{
    if (pending_temporary)
        unlink(pending_temporary);
    // The handler was reset to the default action: end as the signal says.
    raise(signal_number);
}

void block_interrupts(int how)
{
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int signal_number : interrupt_signals)
        sigaddset(&interrupts, signal_number);
    sigprocmask(how, &interrupts, nullptr);
}

void catch_interrupts()
{
    for (int signal_number : interrupt_signals) {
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

// Follows symbolic links from name to the file they lead to, which need not
// exist. A link that cannot be read ends the walk; opening then tells why.
bool resolve_links(const char* name, char* target)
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

// The temporary file takes the place of the existing one, and its permissions.
bool adopt_temporary(DefinitionFile& file, int fd, const struct stat* existing)
{
    if (file.descriptor >= 0)
        close(file.descriptor);
    file.descriptor = fd;
    return !existing || fchmod(fd, existing->st_mode & 07777) == 0;
}

}  // namespace

bool prepare_run()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    std::signal(SIGXFSZ, SIG_IGN);
    catch_interrupts();
    return true;
}

void print_message(const char* text)
{
    std::fputs(text, stderr);
}

std::FILE* open_listing(const char* name)
{
    return std::fopen(name, "rb");
}

bool find_definitions(const char* name, DefinitionFile& file)
{
    file.temporary[0] = '\0';
    file.descriptor = -1;
    file.stream = nullptr;
    if (!resolve_links(name, file.target))
        return false;
    file.descriptor = open(file.target, O_WRONLY);
    return file.descriptor >= 0 || errno == ENOENT;
}

bool is_listing(const DefinitionFile& file, std::FILE* listing)
{
    struct stat a, b;
    return file.descriptor >= 0 && fstat(file.descriptor, &a) == 0 &&
           fstat(fileno(listing), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool start_definitions(DefinitionFile& file)
{
    struct stat existing {};
    bool exists = file.descriptor >= 0;
    if (exists && fstat(file.descriptor, &existing) != 0)
        return false;
    if (!exists || (S_ISREG(existing.st_mode) && existing.st_nlink == 1)) {
        int fd = create_temporary(file);
        if (fd >= 0)
            return adopt_temporary(file, fd, exists ? &existing : nullptr) && open_stream(file);
        if (!exists)
            return false;
    }
    // Written in place: no temporary file can be made beside it, or it has
    // other names, or it is no regular file (a device, a FIFO).
    if (S_ISREG(existing.st_mode) && ftruncate(file.descriptor, 0) != 0)
        return false;
    return open_stream(file);
}

std::size_t directory_size(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? static_cast<std::size_t>(slash - path + 1) : 0;
}

unsigned long long temporary_name_seed(int attempt)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned long long>(now.tv_nsec) ^
           static_cast<unsigned long long>(now.tv_sec) << 30 ^
           static_cast<unsigned long long>(getpid()) << 12 ^
           static_cast<unsigned long long>(attempt) << 52;
}

int create_temporary_file(const char* name)
{
    block_interrupts(SIG_BLOCK);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    int reason = errno;
    if (fd >= 0)
        pending_temporary = name;
    block_interrupts(SIG_UNBLOCK);
    errno = reason;
    return fd;
}

void close_descriptor(int fd)
{
    close(fd);
}

void remove_temporary(DefinitionFile& file)
{
    block_interrupts(SIG_BLOCK);
    unlink(file.temporary);
    pending_temporary = nullptr;
    block_interrupts(SIG_UNBLOCK);
    file.temporary[0] = '\0';
}

bool rename_temporary(DefinitionFile& file)
{
    block_interrupts(SIG_BLOCK);
    bool renamed = rename(file.temporary, file.target) == 0;
    if (renamed)
        pending_temporary = nullptr;
    block_interrupts(SIG_UNBLOCK);
    if (renamed)
        file.temporary[0] = '\0';
    return renamed;
}

