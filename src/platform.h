#ifndef SYMDEF_PLATFORM_H
#define SYMDEF_PLATFORM_H

// The few primitives that files.cpp builds the run's file rules on, one
// source per platform: platform_posix.cpp and platform_windows.cpp. Only
// files.cpp includes this header, and nothing here calls back up into it.
//
// Functions that fail return false or -1 and set errno to the reason, at
// the call that failed. On Windows that reason is the system's own error
// code, carried in errno as windows_error(code) above the C runtime's
// numbers; error_meaning tells the rules what it means, error_text what the
// system says of it.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The longest message, its NUL included.
constexpr std::size_t message_size = 1024;

struct FileFacts {
    // Which file: device and inode; on Windows the volume and the file's id,
    // of 128 bits where the volume gives one.
    std::uint64_t device, index, index_high;
    bool regular;                 // a file on disk, not a device, FIFO or directory
    unsigned long links;          // the names the file has
};

// Whether the run follows Windows's conventions: names whose letter case the
// file system ignores, /? for help, EINVAL for a name that cannot be a file's.
extern const bool windows_conventions;

// The errno that an error number means, for the rules to decide on: itself,
// or for a Windows error code, the errno that the C runtime gives it.
int error_meaning(int error);
// The system's text for an error number, without a closing full stop.
void error_text(int error, char* text, std::size_t size);

// Gives each closed standard stream something that can be neither read nor
// written; lets a write past a file size limit fail rather than end the
// program; and has the signals that end a program remove the temporary file
// first, but for those that the caller set to be ignored.
bool guard_run();

// Writes text to standard error.
void write_message(const char* text);

// Whether there is a file of that name, a link included, found without
// opening it.
bool exists(const char* name);
// Opens the listing for reading, in binary mode.
std::FILE* open_for_reading(const char* name);

// Opens the existing file that the name leads to, following links as the
// system does, only to learn which file it is: on POSIX systems it is neither
// read nor written, so that a device, a FIFO or a lease never notices; on
// Windows it is opened for writing. `through_magic_link` says
// that the way to it passes a link into /proc/PID/fd (/dev/stdout is one),
// whose text need not name the file. Fails with ENOENT when there is none.
int find_existing(const char* name, bool& through_magic_link);
bool describe(int fd, FileFacts& facts);
// Whether the file is mounted on its name (a bind mount of a single file),
// which no rename can replace; Linux 5.8 and later tell.
bool is_mount_point(int fd);
// Whether the found file may be written, as opening it for writing checks.
bool may_write(int fd);
// Opens the file that the name leads to for writing, as a shell redirection
// does, but without emptying it; makes it if there is none.
int open_in_place(const char* name);

// Where the file found by `name` lies, learnt from its descriptor `fd`: on
// POSIX systems its folder, opened, and its name there, which needs /proc;
// on Windows -1 and its whole path, or the name where the path cannot be
// had. Callers compare the entry there with the file found.
bool locate_found(const char* name, int fd, int& folder, char* located, std::size_t size);
// Where the file that the name leads to is to be made, where none is there
// yet: the name's links are followed by their text, and on POSIX systems a
// link in a sticky folder that others may write in only where the run's
// user or the folder's owner owns it, as Linux's fs.protected_symlinks has
// it; others fail with EACCES.
bool locate_new(const char* name, int& folder, char* located, std::size_t size);
// Opens the entry `name` in the folder itself, not what a link there leads
// to, without reading or writing it, so that its identity and its access
// rights can be read.
int open_entry(int folder, const char* name);

// The size of the path's directory part, its last separator included.
std::size_t directory_size(const char* path);
std::uint64_t temporary_name_seed(int attempt);

// Which step of creating the temporary file could not be done.
enum class Creation {
    made,
    name_taken,       // draw another name
    folder_refuses,   // no file was made there, or no name may be replaced
    rights_refused,   // the old file's owner, group or rights cannot be given
    failed,           // the file was made but cannot be used; it is removed
};

// Creates the temporary file `name` in the folder; it must not exist
// yet. With `replaced` (the file it is to replace, opened by open_entry, or
// -1), it first gets that file's owner, group and access rights (on Windows
// its DACL, attributes and creation time). Until it is moved into place or
// removed, an interrupting signal removes it. Returns its descriptor, or -1
// with errno set and `creation` saying which step failed.
int create_temporary(int folder, const char* name, int replaced, Creation& creation);
// Renames the temporary file over the target, in one step: a failure leaves
// both as they were.
bool move_into_place(int folder, const char* temporary, const char* target);
void remove_temporary(int folder, const char* name);

// Cuts the file where its next byte would be written.
bool cut_here(int fd);
void close_file(int fd);

#endif
