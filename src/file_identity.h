#ifndef SYMDEF_FILE_IDENTITY_H
#define SYMDEF_FILE_IDENTITY_H

#include <cstdint>

// Which file it is: its device and inode; on Windows its volume and file
// id, of 128 bits where the volume gives one.
struct FileIdentity {
    std::uint64_t device, inode, inode_high;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode && a.inode_high == b.inode_high;
}

// What fstat tells of an open file, as far as the rules for replacing it go.
struct FileFacts {
    FileIdentity id;
    bool regular;         // a file on disk, not a device, FIFO or directory
    bool fifo;
    unsigned long links;  // the names the file has; 0 once it was removed
    unsigned long owner;  // its user's number (0 on Windows)
};

// What a directory tells of the files in it, as far as those rules go.
struct DirectoryFacts {
    // Append-only or immutable: a file may be made there, but none renamed
    // or removed.
    bool renames_refused;
    bool sticky;
    bool others_may_write;
    bool group_may_write;
    unsigned long owner;
    // Where it is sticky, Linux's fs.protected_regular and fs.protected_fifos,
    // which guard the files of one user there from the runs of another; -1
    // where they cannot be read (no /proc, or one that shows processes only).
    int protected_regular;
    int protected_fifos;
};

#endif
