// The calls of posix_calls.h on Linux: a file is looked at through a
// descriptor opened with O_PATH, for no data, and named through /proc.
#include "platform.h"
#include "posix_calls.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Linux's setting fs.protected_<name>, or -1 where it cannot be read (no
// /proc, or one that shows processes only).
int protection_level(const char* name)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/sys/fs/protected_%s", name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One read of a few bytes, as every look in a sticky directory makes it.
    char text[16];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0 || text[0] < '0' || text[0] > '9')
        return -1;
    text[got] = '\0';
    return std::atoi(text);
}

// The name by which a call that takes a path reaches an open file, even one
// opened with O_PATH.
void name_of_descriptor(int fd, char* name, std::size_t size)
{
    std::snprintf(name, size, "/proc/self/fd/%d", fd);
}

}  // namespace

// `from` is opened with O_PATH, not for reading, so its ACL is read through
// its name in /proc.
bool copy_acl(int from, int to)
{
    char from_name[32];
    name_of_descriptor(from, from_name, sizeof from_name);
    acl_t acl = acl_get_file(from_name, ACL_TYPE_ACCESS);
    if (!acl)
        return errno == ENOTSUP;
    bool copied = acl_set_fd(to, acl) == 0 ||
                  ((errno == ENOTSUP || errno == EOPNOTSUPP) && acl_equiv_mode(acl, nullptr) == 0);
    int reason = errno;
    acl_free(acl);
    errno = reason;
    return copied;
}

// Opened for reading, where it may be read, so that its entries can be
// forced to disk; else for no data, which needs only the right to search.
int open_directory(int from, const char* part)
{
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(from, part, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES)
        fd = openat(from, part, O_PATH | flags);
    return fd;
}

// Each link is opened itself, so that its owner and its text are one link's.
bool see_entry(int directory, const char* leaf, EntrySeen& seen)
{
    seen.fd = openat(directory, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (seen.fd < 0)
        return false;
    seen.text_size = readlinkat(seen.fd, "", seen.text, sizeof seen.text);
    seen.text_error = errno;
    // The entry itself is no link.
    seen.link = !(seen.text_size < 0 && (errno == ENOENT || errno == EINVAL));
    if (!seen.link)
        return true;
    struct stat status;
    seen.owner_known = fstat(seen.fd, &status) == 0;
    seen.link_owner = seen.owner_known ? status.st_uid : 0;
    close(seen.fd);
    seen.fd = -1;
    return true;
}

int open_stand_in()
{
    return open("/", O_PATH | O_DIRECTORY);
}

int find_existing(const char* name, bool& through_magic_link, Error& error)
{
    through_magic_link = false;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how));
    // ENOSYS: Linux before 5.6; EPERM: a seccomp filter that refuses the call.
    bool told = fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EPERM);
    if (told) {
        error = errno_error(fd >= 0 ? 0 : errno);
        return fd;
    }
    int refusal = errno;
    fd = open(name, O_PATH | O_CLOEXEC);
    // Where the kernel cannot tell, any symbolic link may be one into /proc.
    struct stat status;
    error = errno_error(fd >= 0 ? 0 : errno);
    through_magic_link = fd >= 0 && (refusal == ELOOP ||
                                      (lstat(name, &status) == 0 && S_ISLNK(status.st_mode)));
    return fd;
}

bool is_mount_point(int fd)
{
    struct statx status;
    return statx(fd, "", AT_EMPTY_PATH, 0, &status) == 0 &&
           (status.stx_attributes & status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT);
}

// Without faccessat2 (Linux before 5.8, or a seccomp filter that refuses
// it) the permission bits decide, and an ACL is not consulted.
int system_says_may_write(int fd, Error& error)
{
    error = no_error;
    if (faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return 1;
    if (errno == ENOSYS || errno == EINVAL || errno == EPERM)
        return -1;
    error = errno_error(errno);
    return 0;
}

bool directory_status(int directory, DirectoryFacts& facts, Error& error)
{
    struct statx status;
    const unsigned int wanted = STATX_MODE | STATX_UID;
    if (statx(directory, "", AT_EMPTY_PATH, wanted, &status) != 0) {
        error = errno_error(errno);
        return false;
    }
    error = no_error;
    facts.renames_refused = status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
    facts.sticky = status.stx_mode & S_ISVTX;
    facts.others_may_write = status.stx_mode & S_IWOTH;
    facts.group_may_write = status.stx_mode & S_IWGRP;
    facts.owner = status.stx_uid;
    facts.protected_regular = facts.sticky ? protection_level("regular") : 0;
    facts.protected_fifos = facts.sticky ? protection_level("fifos") : 0;
    return true;
}

bool descriptors_have_names()
{
    return access("/proc/self/fd", X_OK) == 0;
}

int open_in_place(int found, int directory, const char* entry_name, Error& error)
{
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    char found_name[32];
    name_of_descriptor(found, found_name, sizeof found_name);
    int fd = open(found_name, flags);
    if (fd < 0 && errno == ENOENT && !descriptors_have_names())
        fd = openat(directory, entry_name, flags | O_NOFOLLOW);
    error = errno_error(fd >= 0 ? 0 : errno);
    return fd;
}
