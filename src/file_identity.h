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
    unsigned long links;  // the names the file has; 0 once it was removed
};

#endif
