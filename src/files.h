#ifndef SYMDEF_FILES_H
#define SYMDEF_FILES_H

// The files of a run: the listing, and the definition file, which is
// replaced whole or not at all. files.cpp holds the rules; the platform's
// primitives are behind platform.h.
//
// How the definition file is written is decided once, when it is begun:
// - a new file, or a regular file with one name, is replaced whole: the
//   definitions go to a temporary file beside it, which commit_definitions
//   renames over it. The temporary file is private until it has the old
//   file's owner, group and permissions (a new file gets 0666 less the
//   umask), and a signal that ends the program removes it;
// - it is written in place only where replacing cannot give the same file:
//   no regular file (a device, a FIFO), a file with other hard links, a
//   folder that refuses a new file, or an owner or group that the new file
//   cannot be given;
// - any other failure is reported, and the old file is kept as it was.

#include <cstdio>

// What failed and why, for the message "symdef: WHAT 'file': REASON";
// `what` is null when nothing failed. Whatever the failure left is cleaned
// up before it is returned, so that the message comes last.
struct Failure {
    const char* what;
    const char* reason;
};

// Guards the standard streams and the signals; before any file is opened.
bool prepare_run();

std::FILE* open_listing(const char* name);

// Opens the definition file, or a temporary file in its place, for writing;
// refuses it if it is the listing under another name.
Failure begin_definitions(const char* name, std::FILE* listing);

// Where the definitions go, once begun.
std::FILE* definitions_stream();

// Writes out and closes the stream, then renames the temporary file over the
// definition file, provided that its name still leads to the file found at
// the start. After a failure, a file that was to be replaced is as it was.
Failure commit_definitions();

// Closes the stream and removes the temporary file.
void abandon_definitions();

// Writes text to standard error; on a Windows console so that every name in
// it shows as typed.
void print_message(const char* text);

#endif
