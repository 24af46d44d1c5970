#ifndef SYMDEF_FILES_H
#define SYMDEF_FILES_H

// The file operations of a run, written once for POSIX (files_posix.cpp) and
// once for Windows (files_windows.cpp), so that main.cpp reads as the run's
// sequence.
//
// The definition file is replaced whole or not at all: the definitions go to
// a new temporary file beside it, named after it ("prog.noi.XXXXXX"), which
// commit_definitions renames over it in one step. An interrupt (Ctrl-C,
// SIGTERM, SIGHUP) removes the temporary file before the program ends. A
// definition file that is not a regular file, that has other hard links, or
// that lies in a directory where no new file can be made is written in place
// instead, so that every name of it sees the result.
//
// Functions that fail set errno to the reason.

#include <cstddef>
#include <cstdio>

// Long enough for the definition file's name once its links are resolved.
constexpr std::size_t resolved_name_size = 4096;

struct DefinitionFile {
    // The file that is replaced or written: the name with its links resolved.
    char target[resolved_name_size];
    // Where the definitions go until the commit; empty when written in place.
    char temporary[resolved_name_size];
    // The target open for writing, if it exists, until a temporary file takes
    // its place; then the stream owns the descriptor, and this is -1.
    int descriptor;
    std::FILE* stream;
};

// Opens the null device on each closed standard stream, so that no file of
// the run takes its number and no message can land in a file. Also lets a
// write past a file size limit fail rather than end the program silently.
bool prepare_run();

std::FILE* open_listing(const char* name);

// Follows the name's links and opens the file it leads to for writing, if
// there is one. Fails if that file exists but may not be written.
bool find_definitions(const char* name, DefinitionFile& file);

// Whether the definition file found is the listing under another name.
bool is_listing(const DefinitionFile& file, std::FILE* listing);

// Creates the temporary file, or empties the target where it is written in
// place; then file.stream is open for the definitions.
bool start_definitions(DefinitionFile& file);

// Writes out and closes the stream, then renames the temporary file over the
// target. Returns nullptr, or what failed ("cannot write", "cannot close",
// "cannot replace"); after a failure a target that was to be replaced is as
// it was before the run.
const char* commit_definitions(DefinitionFile& file);

// Closes whatever is open and removes the temporary file.
void abandon_definitions(DefinitionFile& file);

// Writes text to standard error; on a Windows console so that every name in
// it shows as typed.
void print_message(const char* text);

// Provided by each platform's source for files.cpp, which holds what the
// platforms share.
std::size_t directory_size(const char* path);  // of the path's directory part, separator included
unsigned long long temporary_name_seed(int attempt);
// Creates a file that must not exist yet; an interrupt then removes it.
int create_temporary_file(const char* name);
void close_descriptor(int fd);
bool rename_temporary(DefinitionFile& file);  // over the target
void remove_temporary(DefinitionFile& file);

// Used by each platform's source: creates the temporary file beside the
// target, named after it, and returns its descriptor; opens file.stream on
// file.descriptor, which it takes over.
int create_temporary(DefinitionFile& file);
bool open_stream(DefinitionFile& file);

#endif
