#include "replacement_plan.h"

#include <cerrno>

namespace {

Decision plan(Plan chosen)
{
    return {chosen, no_error, nullptr};
}

Decision refusal(Error error, const char* own_reason = nullptr)
{
    return {Plan::refuse, error, own_reason};
}

// The directory takes no new file from this run: it may not write there, or
// the directory is append-only or immutable.
bool directory_refuses(Error reason)
{
    return reason.meaning == EACCES || reason.meaning == EPERM;
}

// The new file may not be given the old one's owner, group or ACL (EPERM),
// or the owner has no number in the run's user namespace (EINVAL).
bool may_not_give(Error reason)
{
    return reason.meaning == EPERM || reason.meaning == EINVAL;
}

// Whether a shell redirection may not open the file found, as Linux's
// fs.protected_regular and fs.protected_fifos have it: another user's file
// or FIFO in a sticky directory that others may write in (at level 2, its
// group too), where neither the run's user nor the directory's owner owns
// it. A setting that cannot be read counts as 1, what systemd sets, and
// `setting_unknown` says so.
bool guarded_by_sticky_directory(const Look& look, bool& setting_unknown)
{
    const FileFacts& file = look.file;
    const DirectoryFacts& directory = look.directory;
    setting_unknown = false;
    if (!directory.sticky || !(file.regular || file.fifo) || file.owner == directory.owner ||
        file.owner == look.run_user)
        return false;
    int level = file.regular ? directory.protected_regular : directory.protected_fifos;
    setting_unknown = level < 0;
    if (setting_unknown)
        level = 1;
    return level >= 1 &&
           (directory.others_may_write || (level >= 2 && directory.group_may_write));
}

Decision decide_new_file(const Look& look)
{
    if (look.target == Look::Target::unreachable)
        return refusal(look.error);
    if (look.locate_error.meaning != 0)
        return refusal(look.locate_error);
    // An append-only directory takes a new file but lets no name be replaced.
    if (look.directory.renames_refused)
        return plan(Plan::make_at_name);
    if (look.temporary_refused.meaning == 0)
        return plan(Plan::make);
    if (directory_refuses(look.temporary_refused))
        return plan(Plan::make_at_name);
    return refusal(look.temporary_refused);
}

}  // namespace

const char* failure_verb(const Look& look)
{
    bool taken = look.target == Look::Target::file ||
                 (look.name_taken && look.target == Look::Target::unreachable);
    return taken ? "cannot replace" : "cannot create";
}

Decision decide(const Look& look)
{
    // Another file took the name, or a part of it, between two calls of the
    // look, time after time: look once more.
    if (look.error.meaning == EAGAIN || look.locate_error.meaning == EAGAIN)
        return plan(Plan::look_again);
    if (look.target != Look::Target::file)
        return decide_new_file(look);
    const FileFacts& file = look.file;
    // Emptying it would destroy the listing.
    if (file.regular && look.is_listing)
        return refusal(no_error, "it is the listing itself");
    // A rename needs no right to the file itself; a redirection does.
    if (file.regular && look.write_error.meaning != 0)
        return refusal(look.write_error);
    // A link into /proc to a deleted file: the result would be lost.
    if (file.links == 0 && look.through_magic_link)
        return refusal(errno_error(ENOENT));
    // Another run replaced it, or the name leads elsewhere now. A file
    // mounted on its name keeps the name when its source is removed.
    if ((file.links == 0 && !look.mount_point) || look.moved)
        return plan(Plan::look_again);
    if (look.locate_error.meaning != 0)
        return refusal(look.locate_error);
    // Every name of a file with several sees the result; a FIFO or a device
    // is written; a file behind a link into /proc is the caller's open file.
    bool whole = file.regular && file.links == 1 && !look.through_magic_link &&
                 !look.mount_point && !look.unnamed_descriptors &&
                 !look.directory.renames_refused;
    if (whole) {
        const Error& made = look.temporary_refused;
        const Error& given = look.rights_refused;
        if (made.meaning == 0 && given.meaning == 0)
            return plan(Plan::replace);
        if (made.meaning != 0 && !directory_refuses(made))
            return refusal(made);
        if (given.meaning != 0 && !may_not_give(given))
            return refusal(given);
    }
    // As the kernel's fs.protected_regular and fs.protected_fifos refuse a
    // redirection there, whatever they are set to.
    bool setting_unknown;
    if (guarded_by_sticky_directory(look, setting_unknown))
        return refusal(errno_error(EACCES),
                       setting_unknown ? "it is another user's in a sticky folder, and the "
                                         "kernel's settings that guard it there cannot be read"
                                       : nullptr);
    return plan(Plan::in_place);
}
