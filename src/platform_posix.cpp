// The primitives of platform.h on POSIX systems, but for those that look at
// a file, which posix_calls.h names. Files are named relative to their
// directory's descriptor, so that a directory renamed or swapped for a link
// during the run changes nothing about where the result goes.
#include "platform.h"
#include "posix_calls.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Linux follows at most this many symbolic links in one name.
constexpr int most_link_hops = 40;

// Every signal that ends a program by default and that a program may catch,
// but for those that a fault raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT); the real-time signals are added at the start.
const int ending_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The pending temporary file, which such a signal removes. It changes only
// while those signals are blocked, so the handler never sees it half set.
const TemporaryFile* volatile pending_file = nullptr;

extern "C" void remove_temporary_and_end(int signal_number)
{
    if (const TemporaryFile* file = pending_file)
        unlinkat(file->directory, file->name, 0);
    // The handler was reset to the default action: end as the signal says.
    raise(signal_number);
}

template <typename Action>
void for_each_ending_signal(Action action)
{
    for (int signal_number : ending_signals)
        action(signal_number);
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        action(signal_number);
#endif
}

void block_ending_signals(int how)
{
    sigset_t signals;
    sigemptyset(&signals);
    for_each_ending_signal([&](int signal_number) { sigaddset(&signals, signal_number); });
    sigprocmask(how, &signals, nullptr);
}

// One call a signal: the handler goes in, and comes out again where the
// signal was ignored (as under nohup), while the signals are blocked, so that
// none meets the handler meanwhile; restoring SIG_IGN discards what came.
void catch_ending_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    block_ending_signals(SIG_BLOCK);
    for_each_ending_signal([&](int signal_number) {
        struct sigaction before {};
        if (sigaction(signal_number, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            sigaction(signal_number, &before, nullptr);
    });
    block_ending_signals(SIG_UNBLOCK);
}

// A sticky directory that others may write in, such as /tmp, where Linux
// guards the files and links of one user from the runs of another.
bool is_shared(int directory, struct stat& status)
{
    return fstat(directory, &status) == 0 &&
           (status.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// Whether Linux, with fs.protected_symlinks on, lets this run follow the
// link seen in `directory`: in a shared directory, only a link of the run's
// user or of the directory's owner is followed.
bool may_follow(int directory, const EntrySeen& link)
{
    struct stat in;
    return link.owner_known && (!is_shared(directory, in) || link.link_owner == geteuid() ||
                                link.link_owner == in.st_uid);
}

// Puts a link's text in the place of the link in the rest of the name to
// walk, `rest`, before what is left after the link, `left` (which may lie in
// `rest`), where the link may be followed: in a shared directory with
// `guarded`, only as fs.protected_symlinks allows.
bool follow(const EntrySeen& link, int directory, bool guarded, int& hops, char* rest,
            const char* left)
{
    ssize_t got = link.text_size;
    int reason = got < 0                                             ? link.text_error
                 : got == 0                                          ? ENOENT
                 : static_cast<std::size_t>(got) == sizeof link.text ? ENAMETOOLONG
                 : ++hops > most_link_hops                           ? ELOOP
                 : guarded && !may_follow(directory, link)           ? EACCES
                                                                     : 0;
    std::size_t text_size = static_cast<std::size_t>(got);
    std::size_t left_size = std::strlen(left);
    std::size_t separator = left_size > 0 ? 1 : 0;
    if (reason == 0 && text_size + separator + left_size >= PATH_MAX)
        reason = ENAMETOOLONG;
    if (reason != 0) {
        errno = reason;
        return false;
    }
    std::memmove(rest + text_size + separator, left, left_size + 1);
    std::memcpy(rest, link.text, text_size);
    if (separator)
        rest[text_size] = '/';
    return true;
}

// Puts the directory `part` of `directory` in its place.
bool enter(int& directory, const char* part)
{
    int opened = open_directory(directory, part);
    if (opened < 0)
        return false;
    close(directory);
    directory = opened;
    return true;
}

// Walks the name part by part from the working directory, or the root, each
// part opened in the one before without following it; a link's text takes
// the link's place and is walked the same way, whether the link is the last
// part or one on the way. Ends with `directory` open where the last part
// lies, `leaf` that part, and `entry` the entry there opened itself, or -1
// where nothing has that name. With `guarded`, every link on the way is
// followed only as fs.protected_symlinks allows.
bool walk(const char* name, bool guarded, int& directory, char* leaf, int& entry)
{
    char rest[PATH_MAX];
    if (std::strlen(name) >= sizeof rest) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(rest, name);
    int hops = 0;
    directory = open_directory(AT_FDCWD, ".");
    if (directory < 0)
        return false;
    for (const char* at = rest;;) {
        if (*at == '/' && !enter(directory, "/"))
            return false;
        at += std::strspn(at, "/");
        std::size_t part_size = std::strcspn(at, "/");
        const char* left = at + part_size + std::strspn(at + part_size, "/");
        bool last = at[part_size] == '\0';
        if (part_size > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        char part[NAME_MAX + 1];
        std::memcpy(part, at, part_size);
        part[part_size] = '\0';
        // A name that ends in a directory, or in a slash, names no file.
        bool dots = std::strcmp(part, ".") == 0 || std::strcmp(part, "..") == 0;
        if (last ? part_size == 0 || dots : *left == '\0') {
            errno = EISDIR;
            return false;
        }
        EntrySeen seen;
        if (last) {
            entry = -1;
            std::strcpy(leaf, part);
            // A socket, or a device without a driver, cannot be opened for a
            // look where nothing opens for no data: its place is found all
            // the same.
            if (!see_entry(directory, part, seen))
                return errno == ENOENT || errno == ENXIO || errno == ENODEV ||
                       errno == EOPNOTSUPP;
            if (!seen.link) {
                entry = seen.fd;
                return true;
            }
        } else if (enter(directory, part)) {
            at = left;
            continue;
        } else if ((errno != ENOTDIR && errno != ELOOP) || !see_entry(directory, part, seen)) {
            return false;
        } else if (!seen.link) {
            if (seen.fd >= 0)
                close(seen.fd);
            errno = ENOTDIR;
            return false;
        }
        if (!follow(seen, directory, guarded, hops, rest, left))
            return false;
        at = rest;
    }
}

// Owner and group first, which may clear the set-id bits; the mode last,
// which sets the mask of an ACL.
bool give_rights(int fd, int replaced)
{
    struct stat status;
    if (fstat(replaced, &status) != 0 || fchown(fd, status.st_uid, status.st_gid) != 0)
        return false;
    if (copy_acl(replaced, fd) && fchmod(fd, status.st_mode & 07777) == 0)
        return true;
    // Taken back, the file can still be removed from a sticky directory by a run
    // that may give files away but not handle another user's (root without
    // CAP_FOWNER). The first failure's reason is the one told; `(void)!`
    // drops the result that glibc insists be used.
    int reason = errno;
    (void)!fchown(fd, geteuid(), getegid());
    errno = reason;
    return false;
}

// An O_CREAT|O_EXCL open that failed, but for EEXIST, made no file, unless
// the open was refused once the file was made (by fanotify or a security
// module): such a file, empty and the run's own, is removed.
bool remove_if_made(int directory, const char* name)
{
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != 0 || status.st_uid != geteuid())
        return false;
    unlinkat(directory, name, 0);
    return true;
}

// Whether the run's effective group or one of its other groups is `group`.
// A run in more groups than the buffer holds counts as in none of them, so
// that a file is written only where its bits surely let it be.
bool in_group(gid_t group)
{
    if (group == getegid())
        return true;
    gid_t groups[1024];
    int count = getgroups(1024, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group)
            return true;
    }
    return false;
}

// Whether the run's user may write the open file, by its permission bits
// alone.
bool may_write_by_mode(int fd, Error& error)
{
    struct stat status;
    error = no_error;
    if (fstat(fd, &status) != 0) {
        error = errno_error(errno);
        return false;
    }
    mode_t right = geteuid() == 0                ? 0
                   : status.st_uid == geteuid()  ? S_IWUSR
                   : in_group(status.st_gid)     ? S_IWGRP
                                                 : S_IWOTH;
    if (right == 0 || (status.st_mode & right))
        return true;
    error = errno_error(EACCES);
    return false;
}

}  // namespace

bool may_write(int fd, Error& error)
{
    int said = system_says_may_write(fd, error);
    return said >= 0 ? said == 1 : may_write_by_mode(fd, error);
}

const bool windows_conventions = false;

void error_text(Error error, char* text, std::size_t size)
{
    std::snprintf(text, size, "%s", std::strerror(error.meaning));
}

bool guard_run(const char*& stand_in, Error& error)
{
    // open returns the lowest free descriptor, so the stand-in for a closed
    // stream takes that stream's number.
    stand_in = "/";
    error = no_error;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open_stand_in() != fd) {
            error = errno_error(errno);
            return false;
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
    catch_ending_signals();
    return true;
}

void write_message(const char* text)
{
    std::fputs(text, stderr);
}

bool argument_as_typed(int, const char*)
{
    return true;
}

bool exists(const char* name)
{
    struct stat status;
    return lstat(name, &status) == 0;
}

std::FILE* open_for_reading(const char* name, Error& error)
{
    std::FILE* stream = std::fopen(name, "rb");
    error = errno_error(stream ? 0 : errno);
    return stream;
}

Error stream_error(int error, bool)
{
    return errno_error(error);
}

bool file_status(int fd, FileFacts& facts, Error& error)
{
    struct stat status;
    error = no_error;
    if (fstat(fd, &status) != 0) {
        error = errno_error(errno);
        return false;
    }
    facts.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                0};
    facts.regular = S_ISREG(status.st_mode);
    facts.fifo = S_ISFIFO(status.st_mode);
    facts.links = static_cast<unsigned long>(status.st_nlink);
    facts.owner = status.st_uid;
    return true;
}

unsigned long run_user()
{
    return geteuid();
}

bool locate(const char* name, int found, int& directory, char* entry_name, std::size_t size,
            int& entry, Error& error)
{
    error = no_error;
    char leaf[NAME_MAX + 1];
    directory = entry = -1;
    bool placed = walk(name, found < 0, directory, leaf, entry);
    if (placed && std::strlen(leaf) >= size) {
        errno = ENAMETOOLONG;
        placed = false;
    }
    if (!placed) {
        error = errno_error(errno);
        if (entry >= 0)
            close(entry);
        if (directory >= 0)
            close(directory);
        directory = entry = -1;
        return false;
    }
    std::strcpy(entry_name, leaf);
    return true;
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

int create_temporary(int directory, const char* name, int replaced, TemporaryFile& file,
                     Creation& creation, Error& error)
{
    creation = Creation::failed;
    error = no_error;
    if (std::strlen(name) >= sizeof file.name) {
        error = errno_error(ENAMETOOLONG);
        return -1;
    }
    block_ending_signals(SIG_BLOCK);
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                    replaced >= 0 ? 0600 : 0666);
    int reason = errno;
    if (fd >= 0) {
        std::strcpy(file.name, name);
        file.directory = directory;
        file.pending = true;
        pending_file = &file;
    }
    block_ending_signals(SIG_UNBLOCK);
    if (fd < 0) {
        creation = reason == EEXIST           ? Creation::name_taken
                   : remove_if_made(directory, name) ? Creation::failed
                                                  : Creation::not_made;
        error = errno_error(reason);
        return -1;
    }
    if (replaced >= 0 && !give_rights(fd, replaced)) {
        error = errno_error(errno);
        close(fd);
        remove_temporary(file);
        file.directory = -1;  // the directory stays the caller's
        creation = Creation::rights_refused;
        return -1;
    }
    creation = Creation::created;
    return fd;
}

bool give_rights_again(const TemporaryFile& file, int replaced, Error& error)
{
    int fd = openat(file.directory, file.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    bool given = fd >= 0 && give_rights(fd, replaced);
    error = errno_error(given ? 0 : errno);
    if (fd >= 0)
        close(fd);
    return given;
}

int create_at_name(int directory, const char* name, Error& error)
{
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    error = errno_error(fd >= 0 ? 0 : errno);
    return fd;
}

bool move_into_place(TemporaryFile& file, const char* target, char* old_file_kept, Error& error)
{
    old_file_kept[0] = '\0';
    block_ending_signals(SIG_BLOCK);
    bool moved = renameat(file.directory, file.name, file.directory, target) == 0;
    int reason = errno;
    if (moved) {
        file.pending = false;
        pending_file = nullptr;
    }
    block_ending_signals(SIG_UNBLOCK);
    error = errno_error(moved ? 0 : reason);
    return moved;
}

void remove_temporary(TemporaryFile& file)
{
    block_ending_signals(SIG_BLOCK);
    unlinkat(file.directory, file.name, 0);
    file.pending = false;
    pending_file = nullptr;
    block_ending_signals(SIG_UNBLOCK);
}

std::FILE* stream_for_writing(int fd, Error& error)
{
    std::FILE* stream = fdopen(fd, "wb");
    error = errno_error(stream ? 0 : errno);
    if (stream)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

bool force_to_disk(int fd, Error& error)
{
    error = no_error;
#ifdef F_FULLFSYNC
    // macOS's fsync leaves the data in the drive's cache; a file system that
    // cannot empty it refuses, and then gets the fsync.
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    if (fsync(fd) == 0)
        return true;
    error = errno_error(errno);
    return false;
}

bool force_entries_to_disk(int directory, Error& error)
{
    if (force_to_disk(directory, error))
        return true;
    // EBADF: a directory that may not be read was opened for no I/O.
    if (error.meaning != EINVAL && error.meaning != EBADF)
        return false;
    error = no_error;
    return true;
}

bool truncate_here(int fd, Error& error)
{
    off_t here = lseek(fd, 0, SEEK_CUR);
    bool cut = here >= 0 && ftruncate(fd, here) == 0;
    error = errno_error(cut ? 0 : errno);
    return cut;
}

void close_file(int fd)
{
    close(fd);
}
