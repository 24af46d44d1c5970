// The calls of posix_calls.h on POSIX systems without Linux's O_PATH, macOS
// among them. Nothing can be opened for no data there: a look opens the
// file it found, by its type, in the way that touches it least, and checks
// that what it opened is what it saw. A directory is opened for reading, a
// regular file for reading or, where it may not be read, for writing; any
// other file (a FIFO, a device) for writing, as the run is to write it, but
// a FIFO that no one reads yet, which only the look at the file that the
// name leads to waits for, as a redirection would. Where the name changed
// between the look and the open, it is looked at again.
#include "platform.h"
#include "posix_calls.h"

#include <sys/acl.h>
#if SYMDEF_HAS_ACL_EQUIV_MODE
#include <acl/libacl.h>
#endif

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A name that changes between a look at it and the open gets this many looks.
constexpr int most_tries = 3;

// Opens the file `name` in `at` for a look, as `status` says it is, and
// checks that it opened that file; with `flags` O_NOFOLLOW, the entry
// itself. Fails with EAGAIN where another file took the name meanwhile. A
// FIFO that no one reads yet is waited for, as a redirection waits, where
// `waits`; else it is opened for reading for the moment of the look, which
// waits for no one.
int open_once(int at, const char* name, int flags, const struct stat& status, bool waits)
{
    flags |= O_NOCTTY | O_CLOEXEC;
    int fd;
    if (S_ISDIR(status.st_mode)) {
        fd = openat(at, name, flags | O_RDONLY | O_DIRECTORY);
    } else if (S_ISREG(status.st_mode)) {
        fd = openat(at, name, flags | O_RDONLY | O_NONBLOCK);
        if (fd < 0 && errno == EACCES)
            fd = openat(at, name, flags | O_WRONLY | O_NONBLOCK);
    } else {
        fd = openat(at, name, flags | O_WRONLY | O_NONBLOCK);
        if (fd < 0 && errno == ENXIO && S_ISFIFO(status.st_mode))
            fd = openat(at, name, flags | (waits ? O_WRONLY : O_RDONLY | O_NONBLOCK));
    }
    if (fd < 0)
        return -1;
    // A file made in the place of a removed one may get its inode number:
    // one of another type was opened in a way that did not fit it.
    struct stat opened;
    if (fstat(fd, &opened) == 0 && opened.st_dev == status.st_dev &&
        opened.st_ino == status.st_ino &&
        (opened.st_mode & S_IFMT) == (status.st_mode & S_IFMT))
        return fd;
    close(fd);
    errno = EAGAIN;
    return -1;
}

// Whether an open that failed just after a look at the name found it means
// that the name changed meanwhile: it leads to another file, to none, to a
// link or through one, or to a file of another type.
bool changed_meanwhile(int error)
{
    return error == EAGAIN || error == ENOENT || error == ENOTDIR || error == EISDIR ||
           error == ELOOP;
}

// Whether a look at a link and a second look after its text was read saw
// one link. A link made in place of a removed one may get its inode number:
// its change time tells them apart.
bool same_link(const struct stat& before, const struct stat& after)
{
#if SYMDEF_HAS_ST_CTIM
    const struct timespec &made = before.st_ctim, &made_again = after.st_ctim;
#else
    const struct timespec &made = before.st_ctimespec, &made_again = after.st_ctimespec;
#endif
    return S_ISLNK(after.st_mode) && after.st_dev == before.st_dev &&
           after.st_ino == before.st_ino && after.st_uid == before.st_uid &&
           made_again.tv_sec == made.tv_sec && made_again.tv_nsec == made.tv_nsec;
}

// A mode-only ACL says nothing that the permission bits do not.
bool says_no_more_than_mode(acl_t acl)
{
#if SYMDEF_HAS_ACL_EQUIV_MODE
    return acl_equiv_mode(acl, nullptr) == 0;
#else
    (void)acl;
    return false;
#endif
}

}  // namespace

// O_NONBLOCK: a FIFO that took the part's name is not waited for.
int open_directory(int from, const char* part)
{
    return openat(from, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// A link's owner and text are one link's where a look after its text was
// read finds the same link; an entry that changed between the looks and the
// open is looked at again.
bool see_entry(int directory, const char* leaf, EntrySeen& seen)
{
    for (int tries = 0; tries < most_tries; ++tries) {
        struct stat status;
        if (fstatat(directory, leaf, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        seen.fd = -1;
        seen.link = S_ISLNK(status.st_mode);
        if (!seen.link) {
            seen.fd = open_once(directory, leaf, O_NOFOLLOW, status, false);
            if (seen.fd >= 0 || !changed_meanwhile(errno))
                return seen.fd >= 0;
            continue;
        }
        seen.owner_known = true;
        seen.link_owner = status.st_uid;
        seen.text_size = readlinkat(directory, leaf, seen.text, sizeof seen.text);
        seen.text_error = errno;
        // A text that cannot be read for a reason of its own is that reason.
        bool changed = seen.text_size < 0 && (errno == EINVAL || errno == ENOENT);
        struct stat again;
        if (!changed && fstatat(directory, leaf, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_link(status, again))
            return true;
    }
    errno = EAGAIN;
    return false;
}

// Read through the entry's own descriptor, which a look opened. A file with
// no ACL of its own has none to give (macOS says ENOENT).
bool copy_acl(int from, int to)
{
    acl_t acl = acl_get_fd(from);
    if (!acl)
        return errno == ENOENT || errno == ENOTSUP || errno == EOPNOTSUPP;
    bool copied = acl_set_fd(to, acl) == 0 ||
                  ((errno == ENOTSUP || errno == EOPNOTSUPP) && says_no_more_than_mode(acl));
    int reason = errno;
    acl_free(acl);
    errno = reason;
    return copied;
}

int open_stand_in()
{
    return open("/", O_RDONLY | O_DIRECTORY);
}

int find_existing(const char* name, bool& through_magic_link, Error& error)
{
    through_magic_link = false;
    for (int tries = 0; tries < most_tries; ++tries) {
        struct stat status;
        if (stat(name, &status) != 0)
            break;
        int fd = open_once(AT_FDCWD, name, 0, status, true);
        if (fd >= 0 || !changed_meanwhile(errno)) {
            error = errno_error(fd >= 0 ? 0 : errno);
            return fd;
        }
        errno = EAGAIN;
    }
    error = errno_error(errno);
    return -1;
}

// A file is mounted on its name only on Linux.
bool is_mount_point(int)
{
    return false;
}

// Without a call that asks for an open file, the permission bits decide,
// and an ACL is not consulted.
int system_says_may_write(int, Error& error)
{
    error = no_error;
    return -1;
}

// Where the system has file flags (macOS, the BSDs), an append-only or
// immutable directory refuses renames. No guard of Linux's sticky
// directories applies: a file there opens as anywhere else.
bool directory_status(int directory, DirectoryFacts& facts, Error& error)
{
    struct stat status;
    if (fstat(directory, &status) != 0) {
        error = errno_error(errno);
        return false;
    }
    error = no_error;
#if SYMDEF_HAS_ST_FLAGS
    facts.renames_refused =
        status.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE);
#else
    facts.renames_refused = false;
#endif
    facts.sticky = status.st_mode & S_ISVTX;
    facts.others_may_write = status.st_mode & S_IWOTH;
    facts.group_may_write = status.st_mode & S_IWGRP;
    facts.owner = status.st_uid;
    facts.protected_regular = 0;
    facts.protected_fifos = 0;
    return true;
}

// The ACL is read through the descriptor that the look opened.
bool descriptors_have_names()
{
    return true;
}

// Through its entry, not following a link there; the caller checks that the
// file opened is the one found.
int open_in_place(int, int directory, const char* entry_name, Error& error)
{
    int fd = openat(directory, entry_name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    error = errno_error(fd >= 0 ? 0 : errno);
    return fd;
}
