#ifndef SYMDEF_REPLACEMENT_PLAN_H
#define SYMDEF_REPLACEMENT_PLAN_H

// How the definition file is to be written, decided from what a look at its
// name found. The decision only maps facts to a plan: it opens nothing, so
// that every rule is a row of a table in the tests.

// What the look found, without reading or writing anything at the name.
struct Look {
    bool exists;      // the name leads to a file, as an open follows it
    bool missing;     // it leads to none yet: no file at the end of its links
    bool name_taken;  // something has the name itself, a link say
    int error;        // why the look found no file, where it is not missing
    // Of the file found:
    bool is_listing;         // the listing itself, under another name
    bool regular;            // a file on disk, not a device, FIFO or directory
    unsigned long links;     // the names it has; 0 once another run replaced it
    int write_error;         // why it may not be written, or 0
    bool through_magic_link; // the name leads to it through /proc/PID/fd/N
    bool located;            // its one entry was found in its folder, by identity
    bool mount_point;        // mounted on its name, which no rename can replace
    // Learnt by an act: the folder takes no new file, or the new file
    // cannot be given the old one's owner, group or rights.
    bool temporary_refused;
};

enum class Plan {
    make,        // a new file, renamed into place
    replace,     // a new file with the old one's rights, renamed over it
    in_place,    // the file found, written as a shell redirection would
    refuse,      // nothing is written: Decision says why
    look_again,  // another run took the name meanwhile
};

struct Decision {
    Plan plan;
    // Where the plan is to refuse: what failed, the errno, or a reason of
    // symdef's own.
    const char* what;
    int error;
    const char* own_reason;
};

Decision decide(const Look& look);

#endif
