#ifndef SYMDEF_FILES_H
#define SYMDEF_FILES_H

// The files of a run: the listing, and the definition file, which is
// replaced whole or not at all. files.cpp holds the rules; the platform's
// primitives are behind platform.h.
//
// How the definition file is written is decided once, when it is begun:
// a look gathers the facts about the file that the name leads to and where
// it lies, and why any step of that failed, without reading or writing it;
// a pure function (replacement_plan.h) decides; and the plan is carried
// out. Where the name leads elsewhere meanwhile, the run looks again, a
// few times at most:
// - a new file, or a regular file with one name, is replaced whole: the
//   definitions go to a temporary file in the directory where the name's links
//   end, which commit_definitions forces to disk and renames over the name
//   there, and then forces the rename to disk too, so that a power cut
//   leaves the old file or the new one, whole. The
//   temporary file has the old file's owner, group, permissions and ACL
//   before anything is written (a new file gets what a new file gets
//   there), and a signal that ends the program removes it. The last whole
//   result wins: whatever took the name meanwhile is replaced;
// - it is written in place, as a shell redirection would, only where
//   replacing cannot give the same file: no regular file (a device, a FIFO),
//   a file with other hard links, one reached through a link into /proc or
//   mounted on its name, no /proc to read its ACL through, a directory that
//   refuses a new file by permission, or an owner, group or ACL that the
//   new file may not be given. It is emptied once the listing has given its
//   first read, so that it always holds the old file or a prefix of the
//   new one; in an append-only directory a new file is made at its name so;
// - any other failure is reported, and the old file is kept as it was.
// A regular file written in place, or made at its name, is forced to disk
// before the run succeeds.

#include "error.h"
#include "file_identity.h"
#include "temporary_file.h"

#include <cstddef>
#include <cstdio>

// What failed and why, for the message "symdef: WHAT 'file': REASON";
// `what` is null when nothing failed. The reason is symdef's own where
// `own_reason` is set, else the system's text for `error`, looked up as the
// message is printed.
// Whatever the failure left is cleaned up before it is returned, so that
// the message comes last.
struct Failure {
    const char* what;
    Error error;
    const char* own_reason;
    // Where the old definition file was kept under another name, that name.
    const char* old_file_kept = nullptr;
    // Whether the new definitions took the name all the same, though they are
    // not known to be on the disk.
    bool in_place_not_on_disk = false;
};

// Prints "symdef: WHAT 'file': REASON" for the failure of that file, and
// where the old definition file was kept under another name, that name.
void print_failure(const Failure& failure, const char* file_name);

// The reason for a read, or a write, of a stream that just failed with
// errno `error`, or none where `error` is 0: the system's own, where the
// stream's library had it (on Windows, its code rather than the C runtime's
// errno).
Error read_failure_reason(int error);
Error write_failure_reason(int error);

// The new file and where it is to go: it is committed (renamed over
// `target`, in its directory) or rolled back (removed). `replacing` says
// whether a file was at the target, and `replaced` which.
struct PendingFile {
    TemporaryFile file;
    char target[resolved_name_size];
    bool replacing;
    FileIdentity replaced;
};

// The definition file of a run, from begin_definitions until it is committed
// or abandoned: the stream writes to the new file, or where `new_file` is
// not pending, to the definition file itself. `listing` is which file the
// listing is.
struct DefinitionFile {
    std::FILE* stream;
    PendingFile new_file;
    FileIdentity listing;
    char old_file_kept[resolved_name_size];
    // What a failure's message says failed: "cannot replace" where the last
    // look found something at the name, else "cannot create".
    const char* verb;
    // Whether the stream writes to a regular file, whose data is forced to
    // disk before the run succeeds; a FIFO, a device or a stream is not.
    bool to_disk;
    // Where a new file was made at its name, its directory, whose new entry
    // is forced to disk too; else -1.
    int made_in;
};

// Guards the standard streams and the signals; before any file is opened.
// Fails where a closed stream's stand-in, which `stand_in` names, cannot be
// opened.
Failure prepare_run(const char*& stand_in);

std::FILE* open_listing(const char* name, Error& error);
bool file_exists(const char* name);

// What the platform's conventions make of a name: whether a failure to open
// it means that there is no such file (on Windows, a name it refuses too);
// whether two file names are the same, letter case ignored where the file
// system ignores it; whether a word asks for the usage (--help and -h, and
// /? and -? on Windows).
bool names_no_file(Error error);
bool same_file_name(const char* a, const char* b);
bool asks_for_help(const char* word);

// Whether the base name reached the program as it was typed. On Windows,
// where the system's ANSI code page cannot hold a character of it, the
// narrow command line holds another name instead (progł as progl).
bool base_name_as_typed(const char* base_name);

// Opens the definition file, or a temporary file in its place, for writing;
// refuses it if it is the listing under another name.
Failure begin_definitions(DefinitionFile& definitions, const char* name, std::FILE* listing);

// Writes out and closes the stream, forcing a file's data to disk first,
// then renames the temporary file over the definition file, where `name`
// still leads to it, and forces the rename to disk. `write_error` is the
// reason of a write of the conversion that failed, or 0. After a failure, a
// file that was to be replaced is as it was.
Failure commit_definitions(DefinitionFile& definitions, const char* name, Error write_error);

// Closes the stream and removes the temporary file.
void abandon_definitions(DefinitionFile& definitions);

// Writes a message to standard error; on a Windows console so that every
// name in it shows as typed.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_message(const char* format, ...);

#endif
