#ifndef SYMDEF_PLATFORM_H
#define SYMDEF_PLATFORM_H

// The few primitives that files.cpp builds the run's file rules on, one
// source per platform: platform_posix.cpp and platform_windows.cpp. Only
// files.cpp includes this header, and nothing here calls back up into it.
//
// Functions that fail return false or -1 and set errno to the reason.

#include <cstddef>
#include <cstdint>

// Long enough for the definition file's name once its links are resolved.
constexpr std::size_t resolved_name_size = 4096;

struct FileFacts {
    std::uint64_t device, index;  // which file: device and inode, or volume and file index
    bool regular;                 // a file on disk, not a device, FIFO or directory
    unsigned long links;          // the names the file has
    unsigned long owner, group, mode;  // where the platform has them
};

// Opens the null device on each closed standard stream; lets a write past a
// file size limit fail rather than end the program; and has the signals that
// end a program remove the temporary file first.
bool guard_run();

// Writes text to standard error.
void write_message(const char* text);

// Opens the existing file that the name leads to for writing, following links
// as the system does. Fails with ENOENT when there is none. `created` is set
// where a dangling link had to be followed by creating the file it leads to
// (Windows), which must then be removed should the run fail.
int open_existing(const char* name, bool& created);
bool describe(int fd, FileFacts& facts);
bool describe_path(const char* path, FileFacts& facts);

// The path of the file that the name leads to, symbolic links resolved, for
// placing a temporary file beside it. The file need not exist. `fd` is the
// open file, or -1.
bool resolve_links(const char* name, int fd, char* target);

// The size of the path's directory part, its last separator included.
std::size_t directory_size(const char* path);
// Whether a file name must not end inside a UTF-8 character (Windows).
extern const bool names_take_whole_characters;
std::uint64_t temporary_name_seed(int attempt);

// Creates a file that must not exist yet, readable by its owner alone when
// `private_file`, else as a new file is by default. Until it is moved into
// place or removed, an interrupting signal removes it. The name must stay
// valid that long.
int create_temporary(const char* name, bool private_file);
// Gives the temporary file the owner and group of the file it replaces;
// fails with EPERM where that is not allowed.
bool adopt_owner(int fd, const FileFacts& replaced);
bool adopt_mode(int fd, const FileFacts& replaced);
// Puts the temporary file in the target's place, in one step; `replacing`
// when the target exists and keeps what the platform keeps of it.
bool move_into_place(const char* temporary, const char* target, bool replacing);
void remove_temporary(const char* name);

bool empty_file(int fd);
void close_file(int fd);
void remove_file(const char* name);

#endif
