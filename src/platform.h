#ifndef SYMDEF_PLATFORM_H
#define SYMDEF_PLATFORM_H

// The few primitives that files.cpp builds the run's file rules on, one
// source per platform: platform_posix.cpp and platform_windows.cpp. Only
// files.cpp includes this header, and nothing here calls back up into it.
//
// A call that can fail says why in an Error, made where it failed: on
// Windows with the system's own code, which the message reports in its
// words.

#include "error.h"
#include "file_identity.h"
#include "temporary_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The longest message, its NUL included.
constexpr std::size_t message_size = 1024;

// Whether the run follows Windows's conventions: names whose letter case the
// file system ignores, /? for help, EINVAL for a name that cannot be a file's.
extern const bool windows_conventions;

// The system's text for an error, without a closing full stop.
void error_text(Error error, char* text, std::size_t size);

// Gives each closed standard stream something that can be neither read nor
// written; lets a write past a file size limit fail rather than end the
// program; and has the signals that end a program remove the temporary file
// first, but for those that the caller set to be ignored. Fails where the
// stand-in for a closed stream, whose name `stand_in` gets, cannot be opened.
bool guard_run(const char*& stand_in, Error& error);

// Writes text to standard error.
void write_message(const char* text);

// Whether the command line's word `index` reached the program as `word`:
// on Windows, compared with the command line's own UTF-16 word, which the
// narrow one may have turned into other characters.
bool argument_as_typed(int index, const char* word);

// Whether there is a file of that name, a link included, found without
// opening it.
bool exists(const char* name);
// Opens the listing for reading, in binary mode.
std::FILE* open_for_reading(const char* name, Error& error);
// The reason for the failure of a stream's read, or with `writing` its
// write, flush or close, that just set errno to `error`: on Windows, the
// system's own code where the C runtime had one, so that the message says
// what the system says.
// open_for_reading and stream_for_writing start with no code kept, so that
// a code met afterwards is one of the streams' own.
Error stream_error(int error, bool writing);

// Opens the existing file that the name leads to, following links as the
// system does, only to learn which file it is: it is opened for no data,
// so that a device, a FIFO, a lease or another program's sharing never
// notices. `through_magic_link` says that the way to it passes a link into
// /proc/PID/fd (/dev/stdout is one), whose text need not name the file.
// Fails with ENOENT when there is none.
int find_existing(const char* name, bool& through_magic_link, Error& error);
// The open file's facts, as fstat gives them.
bool file_status(int fd, FileFacts& facts, Error& error);
// Whether the file is mounted on its name (a bind mount of a single file),
// which no rename can replace; Linux 5.8 and later tell.
bool is_mount_point(int fd);
// The open directory's facts.
bool directory_status(int directory, DirectoryFacts& facts, Error& error);
// The user whose rights the run has (0 on Windows, as every owner there).
unsigned long run_user();
// Whether the found file may be written, as opening it for writing checks.
bool may_write(int fd, Error& error);

// Where the file that the name leads to lies, or is to be made: its directory,
// opened, and its name there, `entry_name`; and `entry`, that name opened
// itself without reading or writing it (not what a link there leads to),
// or -1 where nothing has the name. `found` is the file that the system
// found at the name, or -1 where it found none. On POSIX systems the name's
// links are followed one by one by their text, and where none was found,
// a link in a sticky directory that others may write in only where the run's
// user or the directory's owner owns it, as Linux's fs.protected_symlinks has
// it; others fail with EACCES. On Windows `directory` is -1 and `entry_name` the
// whole path. Callers compare the entry with the file found.
bool locate(const char* name, int found, int& directory, char* entry_name, std::size_t size,
            int& entry, Error& error);
// Whether an open file can be named by its descriptor (Linux's /proc), as
// reading the old file's ACL without opening it needs.
bool descriptors_have_names();
// Opens the file found for writing, as a shell redirection does but
// without making or emptying it: through its descriptor, so that no name
// is followed again; where open files have no names, through its entry
// `entry_name` in the directory, not following a link.
int open_in_place(int found, int directory, const char* entry_name, Error& error);

// The size of the path's directory part, its last separator included.
std::size_t directory_size(const char* path);
std::uint64_t temporary_name_seed(int attempt);

// Which step of creating the temporary file could not be done.
enum class Creation {
    created,
    name_taken,       // draw another name
    not_made,         // no file was made there
    rights_refused,   // the old file's owner, group or rights cannot be given
    failed,           // the file was made but cannot be used; it is removed
};

// Creates the temporary file `name` in the directory, which `file` then
// holds; it must not exist yet. With `replaced` (the entry of the file it
// is to replace, or -1), it first gets that file's owner, group and access
// rights (on Windows its DACL, attributes and creation time). From then on
// `file` is pending, and an interrupting signal removes it, until it is
// moved into place or removed. Returns its descriptor, or -1 with `error`
// set and `creation` saying which step failed.
int create_temporary(int directory, const char* name, int replaced, TemporaryFile& file,
                     Creation& creation, Error& error);
// Gives the temporary file, closed, the owner, group and access rights of
// the file whose entry is `replaced`, in place of those it has; on POSIX
// systems only, where the name may lead to another entry of the directory
// by the time the file takes its place.
bool give_rights_again(const TemporaryFile& file, int replaced, Error& error);
// Makes the file `name` in the directory, which must not exist yet, and opens
// it for writing, as a shell redirection makes a file.
int create_at_name(int directory, const char* name, Error& error);
// Renames the temporary file, its stream closed, over the target in its
// directory, in one step: a failure leaves both as they were. Only where
// Windows steps the old file aside, and it cannot take its name again, is
// it kept under another name, which `old_file_kept` (as long as the
// temporary file's name) gets; it is empty otherwise.
bool move_into_place(TemporaryFile& file, const char* target, char* old_file_kept, Error& error);
// Removes the temporary file, its stream closed.
void remove_temporary(TemporaryFile& file);

// The stream that writes the definitions to the open file. The conversion
// buffers its own writes and, after one failed, writes nothing more; on
// POSIX systems the stream holds nothing back either, so that nothing
// reaches the file after a failure. The Windows C runtime keeps its buffer,
// without which it reports a full disk as EINVAL.
std::FILE* stream_for_writing(int fd, Error& error);
// Forces the open file's data to the disk, so that a power cut cannot take
// it once this returns: fsync, where macOS has it F_FULLFSYNC, which also
// empties the drive's cache; on Windows FlushFileBuffers.
bool force_to_disk(int fd, Error& error);
// Forces the directory's entries to the disk, a rename or a new file in it.
// A file system that has no such step for a directory (EINVAL), and a
// directory that the run may only search, not read, which cannot be asked,
// are not failures. Windows gives a program no such call for a directory;
// there its entries are as durable as the file system's journal makes them.
bool force_entries_to_disk(int directory, Error& error);
// Cuts the file where its next byte would be written.
bool truncate_here(int fd, Error& error);
void close_file(int fd);

#endif
