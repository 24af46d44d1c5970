#ifndef SYMDEF_POSIX_CALLS_H
#define SYMDEF_POSIX_CALLS_H

// What platform_posix.cpp takes from calls that not every POSIX system has,
// one source for each kind: posix_linux.cpp, on Linux's O_PATH, openat2,
// statx and /proc; posix_portable.cpp, on what POSIX and macOS have. The
// build's feature checks choose one. Besides these, each defines the calls
// of platform.h that look at a file without writing it: find_existing,
// is_mount_point, directory_status, descriptors_have_names and
// open_in_place.

#include "error.h"

#include <climits>
#include <sys/stat.h>
#include <sys/types.h>

// Opens the directory `part` of `from` (one part of a name: "/", "." and
// ".." too) to name files in, not following a link there: a link, or any
// other file, fails with ELOOP or ENOTDIR.
int open_directory(int from, const char* part);

// An entry of a directory seen itself, not what a link there leads to.
struct EntrySeen {
    int fd;           // the entry opened for a look, or -1 for a link
    bool link;
    bool owner_known;
    uid_t link_owner;
    char text[PATH_MAX + 1];  // a link's text, text_size bytes of it
    ssize_t text_size;        // -1 where it could not be read, for `text_error`
    int text_error;
};

// Looks at the entry `leaf` of `directory`. Fails with errno, ENOENT where
// nothing has the name.
bool see_entry(int directory, const char* leaf, EntrySeen& seen);

// Gives `to` the access ACL of `from`, an entry seen, or its lack of one. A
// file system without ACLs takes only the permission bits.
bool copy_acl(int from, int to);

// The stand-in for a closed standard stream, which can be neither read nor
// written: the root directory, opened.
int open_stand_in();

// What the system says of whether the run's user may write the open file,
// its ACL included: 1 it may, 0 it may not (with `error` why), -1 where the
// system cannot tell for an open file, and the permission bits decide.
int system_says_may_write(int fd, Error& error);

#endif
