#include "replacement_plan.h"

#include <cerrno>

Decision decide(const Look& look)
{
    if (!look.exists) {
        if (look.missing)
            return {Plan::make, nullptr, 0, nullptr};
        return {Plan::refuse, look.name_taken ? "cannot replace" : "cannot create", look.error,
                nullptr};
    }
    // Emptying it would destroy the listing.
    if (look.regular && look.is_listing)
        return {Plan::refuse, "cannot replace", 0, "it is the listing itself"};
    // A rename needs no right to the file itself; a redirection does.
    if (look.regular && look.write_error != 0)
        return {Plan::refuse, "cannot replace", look.write_error, nullptr};
    // No name is left to it: another run replaced it, or the name is a link
    // into /proc to a deleted file, where the result would be lost.
    if (look.links == 0)
        return {Plan::look_again, "cannot replace", ENOENT, nullptr};
    // Every name of a file with several sees the result; a FIFO or a device
    // is written; a file behind a link into /proc is the caller's open file.
    bool whole = look.regular && look.links == 1 && !look.through_magic_link && look.located &&
                 !look.mount_point && !look.temporary_refused;
    return {whole ? Plan::replace : Plan::in_place, nullptr, 0, nullptr};
}
