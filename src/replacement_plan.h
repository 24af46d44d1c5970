#ifndef SYMDEF_REPLACEMENT_PLAN_H
#define SYMDEF_REPLACEMENT_PLAN_H

// How the definition file is to be written, decided from what a look at its
// name found, and why any step of it failed. The decision only maps facts to
// a plan: it opens nothing, so that every rule is a row of a table in the
// tests. A reason that no row names is a failure to report, never a reason
// to write in place.

#include "error.h"
#include "file_identity.h"

// What the look found, without reading or writing anything at the name.
struct Look {
    // Where the name leads, as an open follows it: to a file, to none yet
    // (no file at the end of its links), or nowhere that can be reached.
    enum class Target { unreachable, none_yet, file } target;
    bool name_taken;  // something has the name itself, a link say
    Error error;      // why the look found no file, where it is unreachable;
                      // EAGAIN where the name kept changing under it
    // Where the file lies, or is to be made: why its directory and its entry
    // there could not be found. Not sought through a link into /proc.
    Error locate_error;
    // That directory, where it was found.
    DirectoryFacts directory;
    unsigned long run_user;  // the user whose rights the run has
    // The name led elsewhere once the file was found: its entry is another
    // file's, or the name leads to another file now, or to none.
    bool moved;
    // Of the file found, as it was opened:
    FileFacts file;
    bool is_listing;          // the listing itself, under another name
    Error write_error;        // why it may not be written
    bool through_magic_link;  // the name leads to it through /proc/PID/fd/N
    bool mount_point;         // mounted on its name, which no rename can replace
    // Open files have no names (no /proc), through which a file's ACL is
    // read without opening it.
    bool unnamed_descriptors;
    // Learnt as a plan is carried out: why the temporary file could not be made, and why it
    // could not be given the old file's owner, group or rights.
    Error temporary_refused;
    Error rights_refused;
};

enum class Plan {
    make,           // a new file, renamed into place
    make_at_name,   // a new file, made at its name and written there
    replace,        // a new file with the old one's rights, renamed over it
    in_place,       // the file found, emptied and written as a redirection would
    refuse,         // nothing is written: Decision says why
    look_again,     // the name changed meanwhile
};

struct Decision {
    Plan plan;
    // Where the plan is to refuse: why, and a reason of symdef's own where
    // it has one.
    Error error;
    const char* own_reason;
};

Decision decide(const Look& look);

// What the message of a run that fails after this look says failed:
// "cannot replace" where something has the name, else "cannot create".
const char* failure_verb(const Look& look);

#endif
