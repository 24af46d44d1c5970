#ifndef SYMDEF_TEMPORARY_FILE_H
#define SYMDEF_TEMPORARY_FILE_H

// The new file that is to take the definition file's place, from its
// creation until it is renamed into place or removed. One value holds it,
// and while it is pending it is the file that a signal that ends the
// program (on Windows, Ctrl-C or a closing console) removes first.

#include <cstddef>

// Long enough for the definition file's name once its links are resolved.
constexpr std::size_t resolved_name_size = 4096;

struct TemporaryFile {
    // Made, and neither renamed into place nor removed: set and cleared by
    // the platform's calls alone.
    bool pending;
    // On POSIX systems the open directory it lies in, so that a directory
    // renamed meanwhile changes nothing, and its name there; on Windows -1,
    // and its whole path.
    int directory;
    char name[resolved_name_size];
    // On Windows: a handle with DELETE, which renames or removes the file
    // even where no name may; the handle that its stream writes through,
    // until the stream is closed; and whether the old file's DACL took part
    // in inheritance, which the new one's, protected while it is written,
    // does again once in place.
    void* handle;
    void* writer;
    bool inherits;
};

#endif
