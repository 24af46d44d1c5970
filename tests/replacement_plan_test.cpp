// The decision of how the definition file is written, from the facts that a
// look at its name gathers: every rule is a row.
#include "replacement_plan.h"

#include "test_name.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// An existing regular file with one name, the run may write it, and its
// entry was found in its folder: the plain case, which is replaced whole.
Look plain_file()
{
    // The braces clear every field the lines below leave alone, so a row starts with no error, no
    // mark of being moved or mounted, and a folder that is not sticky. A row's change then stands
    // out as the one cause of its plan.
    Look look{};
    look.target = Look::Target::file;
    look.name_taken = true;
    look.file.regular = true;
    look.file.links = 1;
    return look;
}

// No file at the end of the name's links, and a folder to make it in.
Look new_file()
{
    // name_taken stays false here. The row for a dangling link sets it and still expects
    // Plan::make, so a taken name alone does not make the run treat the file as an existing one.
    Look look{};
    look.target = Look::Target::none_yet;
    return look;
}

// A failure that means `meaning`, with the system's own code where it has
// one apart from errno (a Windows code, say).
Error reason(int meaning, unsigned long system_code = 0)
{
    // The order of the braces is the order of Error's members: the errno first, the system's code
    // second. With one argument the code is 0, which is also the default that Row expects.
    return {meaning, system_code};
}

// One case: a hand-made Look and what must come of it. Rows are filled by position, so a member
// added or moved here shifts the values of every row that reaches that far. The members with
// defaults come last so that rows which expect no refusal can stop after the plan.
struct Row {
    const char* why;
    Look look;
    Plan plan;
    const char* what = nullptr;  // for a refusal
    // The errno expected in the decision. It stays 0 where the refusal rests on a reason of the
    // program's own and no system call failed, as for the listing itself.
    int error = 0;
    // Null means that the decision must carry no reason of its own, which is checked too: a
    // refusal that gives one unexpectedly fails its row.
    const char* own_reason = nullptr;
    // Must come out of the decision as it went into the look. A full disk given as ENOSPC with 112
    // is refused with both numbers, while the same errno given alone must come out with 0.
    unsigned long system_code = 0;
};

// Change is anything that can be called with a Look&, so a row may pass a lambda or one of the
// named functions below, such as in_a_shared_sticky_directory.
template <typename Change>
Look plain_file_with(Change change)
{
    // A fresh look for each call: a change made for one row cannot leak into another.
    Look look = plain_file();
    change(look);
    return look;
}

// The twin of plain_file_with for names where no file is there yet. The same refusal can lead to
// another plan here: EACCES for the temporary file gives make_at_name, where an existing file
// gives in_place.
template <typename Change>
Look new_file_with(Change change)
{
    Look look = new_file();
    change(look);
    return look;
}

// Another user's file in a sticky folder that others may write in, as /tmp
// is, with the kernel's settings at 1, what systemd sets.
void in_a_shared_sticky_directory(Look& look)
{
    // The three users must differ: the folder's owner is 0, the run is 1000 and the file's owner
    // is 1001. If the file belonged to either of the others, the guard would not apply, as two
    // rows below show by making them equal.
    look.directory.sticky = true;
    look.directory.others_may_write = true;
    look.directory.owner = 0;
    // Level 1 guards sticky folders that others may write in; level 2 adds those that only a group
    // may write in. Rows change these two settings one at a time, to show that each guards its own
    // kind of file.
    look.directory.protected_regular = 1;
    look.directory.protected_fifos = 1;
    look.run_user = 1000;
    look.file.owner = 1001;
}

// The same in a sticky folder that only its group may write in.
void in_a_sticky_group_directory(Look& look)
{
    // This call has to come first, since it sets others_may_write to true; the lines after it then
    // turn the folder into one for its group alone.
    in_a_shared_sticky_directory(look);
    look.directory.others_may_write = false;
    look.directory.group_may_write = true;
}

// Both flags are needed. A look with regular cleared but fifo not set stands for a device, which
// neither kernel setting guards.
void as_a_fifo(Look& look)
{
    look.file.regular = false;
    look.file.fifo = true;
}

// Windows codes, carried beside the errno they mean.
const unsigned long windows_access_denied = 5;   // ERROR_ACCESS_DENIED
const unsigned long windows_disk_full = 112;     // ERROR_DISK_FULL

// Many rows set two facts at once to fix which one wins. A second link alone gives in_place, but
// with write_error, locate_error or is_listing it gives a refusal, and with moved a new look. For
// a refused temporary file the errno decides: EACCES and EPERM lead to writing in place, while the
// other codes here, even EXDEV, which no rule singles out, are refusals. The text of each row also
// names its test, so two rows must not give the same name.
const Row rows[] = {
    {"a regular file with one name, found in its folder", plain_file(), Plan::replace},
    {"no file at the end of the name's links", new_file(), Plan::make},
    {"a dangling link: the name is taken, but no file is there",
     new_file_with([](Look& l) { l.name_taken = true; }), Plan::make},
    {"a new file's place not found: a link not followed in a shared folder",
     new_file_with([](Look& l) { l.locate_error = reason(EACCES); }), Plan::refuse, "cannot create",
     EACCES},
    {"a new file in a folder that refuses it by permission, append-only say",
     new_file_with([](Look& l) { l.temporary_refused = reason(EPERM); }), Plan::make_at_name},
    {"a new file in a folder that lets none be renamed: append-only",
     new_file_with([](Look& l) { l.directory.renames_refused = true; }), Plan::make_at_name},
    {"a new file in a folder the run may not write in",
     new_file_with([](Look& l) { l.temporary_refused = reason(EACCES); }), Plan::make_at_name},
    {"a new file where the disk is full",
     new_file_with([](Look& l) { l.temporary_refused = reason(ENOSPC); }), Plan::refuse,
     "cannot create", ENOSPC},
    {"a new file where the disk is full, in the system's own code",
     new_file_with([](Look& l) { l.temporary_refused = reason(ENOSPC, windows_disk_full); }),
     Plan::refuse, "cannot create", ENOSPC, nullptr,
     windows_disk_full},
    {"a new file where descriptors run out",
     new_file_with([](Look& l) { l.temporary_refused = reason(EMFILE); }), Plan::refuse,
     "cannot create", EMFILE},
    {"a name that kept changing under the look",
     [] {
         // Built from nothing rather than from plain_file, because a look that failed knows no
         // target and no file. EAGAIN is the one error here that asks for another look instead of
         // a refusal.
         Look look{};
         look.name_taken = true;
         look.error = reason(EAGAIN);
         return look;
     }(),
     Plan::look_again},
    {"a file whose place kept changing under the look",
     plain_file_with([](Look& l) { l.locate_error = reason(EAGAIN); }), Plan::look_again},
    {"a new file's place that kept changing under the look",
     new_file_with([](Look& l) { l.locate_error = reason(EAGAIN); }), Plan::look_again},
    {"a name that cannot be looked at, taken",
     [] {
         // The same look as the one that kept changing, but for the errno: ELOOP will not pass by
         // looking again, so it is refused.
         Look look{};
         look.name_taken = true;
         look.error = reason(ELOOP);
         return look;
     }(),
     Plan::refuse, "cannot replace", ELOOP},
    {"a name that cannot be looked at, not taken",
     [] {
         // name_taken is left false, and that alone turns the verb from "cannot replace" to
         // "cannot create".
         Look look{};
         look.error = reason(ENOTDIR);
         return look;
     }(),
     Plan::refuse, "cannot create", ENOTDIR},
    {"the listing under another name", plain_file_with([](Look& l) { l.is_listing = true; }),
     Plan::refuse, "cannot replace", 0, "it is the listing itself"},
    {"the listing with other names too",
     plain_file_with([](Look& l) { l.is_listing = true; l.file.links = 2; }), Plan::refuse,
     "cannot replace", 0, "it is the listing itself"},
    {"a device that is also the listing is written",
     plain_file_with([](Look& l) { l.is_listing = true; l.file.regular = false; }), Plan::in_place},
    {"a file the run may not write",
     plain_file_with([](Look& l) { l.write_error = reason(EACCES); }), Plan::refuse, "cannot replace",
     EACCES},
    {"a file with other names the run may not write",
     plain_file_with([](Look& l) { l.write_error = reason(EACCES); l.file.links = 2; }), Plan::refuse,
     "cannot replace", EACCES},
    {"a FIFO whose right to write its open checks",
     plain_file_with([](Look& l) { l.write_error = reason(EACCES); l.file.regular = false; }), Plan::in_place},
    {"no name left: another run replaced it", plain_file_with([](Look& l) { l.file.links = 0; }),
     Plan::look_again},
    {"mounted on its name, its source removed",
     plain_file_with([](Look& l) { l.file.links = 0; l.mount_point = true; }), Plan::in_place},
    {"mounted on its name, the name leading elsewhere now",
     plain_file_with([](Look& l) { l.file.links = 0; l.mount_point = true; l.moved = true; }),
     Plan::look_again},
    {"a link into /proc to a file with no name left",
     plain_file_with([](Look& l) { l.file.links = 0; l.through_magic_link = true; }), Plan::refuse,
     "cannot replace", ENOENT},
    {"other hard links", plain_file_with([](Look& l) { l.file.links = 2; }), Plan::in_place},
    {"a FIFO or a device", plain_file_with([](Look& l) { l.file.regular = false; }), Plan::in_place},
    {"through a link into /proc", plain_file_with([](Look& l) { l.through_magic_link = true; }),
     Plan::in_place},
    {"mounted on its name", plain_file_with([](Look& l) { l.mount_point = true; }),
     Plan::in_place},
    {"no /proc, through which its ACL is read",
     plain_file_with([](Look& l) { l.unnamed_descriptors = true; }), Plan::in_place},
    {"its entry another file's: the name led elsewhere meanwhile",
     plain_file_with([](Look& l) { l.moved = true; }), Plan::look_again},
    {"a file with other names that the name no longer leads to",
     plain_file_with([](Look& l) { l.moved = true; l.file.links = 2; }), Plan::look_again},
    {"its folder not found: a path too long, a folder not searchable",
     plain_file_with([](Look& l) { l.locate_error = reason(ENAMETOOLONG); }), Plan::refuse,
     "cannot replace", ENAMETOOLONG},
    {"a file with other names whose folder is not found",
     plain_file_with([](Look& l) { l.locate_error = reason(EACCES); l.file.links = 2; }), Plan::refuse,
     "cannot replace", EACCES},
    {"the folder takes no new file from the run",
     plain_file_with([](Look& l) { l.temporary_refused = reason(EACCES); }), Plan::in_place},
    {"an append-only or immutable folder",
     plain_file_with([](Look& l) { l.temporary_refused = reason(EPERM); }), Plan::in_place},
    {"a folder that lets none be renamed: append-only or immutable",
     plain_file_with([](Look& l) { l.directory.renames_refused = true; }), Plan::in_place},
    {"a folder that refuses, in the system's own code",
     plain_file_with([](Look& l) { l.temporary_refused = reason(EACCES, windows_access_denied); }),
     Plan::in_place},
    {"the disk, or its inodes, full as the temporary file is made",
     plain_file_with([](Look& l) { l.temporary_refused = reason(ENOSPC); }), Plan::refuse,
     "cannot replace", ENOSPC},
    {"the disk full as the temporary file is made, in the system's own code",
     plain_file_with([](Look& l) { l.temporary_refused = reason(ENOSPC, windows_disk_full); }),
     Plan::refuse, "cannot replace", ENOSPC, nullptr,
     windows_disk_full},
    {"the quota reached", plain_file_with([](Look& l) { l.temporary_refused = reason(EDQUOT); }),
     Plan::refuse, "cannot replace", EDQUOT},
    {"no descriptor left", plain_file_with([](Look& l) { l.temporary_refused = reason(EMFILE); }),
     Plan::refuse, "cannot replace", EMFILE},
    {"the system's descriptors used up",
     plain_file_with([](Look& l) { l.temporary_refused = reason(ENFILE); }), Plan::refuse,
     "cannot replace", ENFILE},
    {"no memory", plain_file_with([](Look& l) { l.temporary_refused = reason(ENOMEM); }),
     Plan::refuse, "cannot replace", ENOMEM},
    {"an input/output error", plain_file_with([](Look& l) { l.temporary_refused = reason(EIO); }),
     Plan::refuse, "cannot replace", EIO},
    {"a read-only file system",
     plain_file_with([](Look& l) { l.temporary_refused = reason(EROFS); }), Plan::refuse,
     "cannot replace", EROFS},
    {"a reason no row names",
     plain_file_with([](Look& l) { l.temporary_refused = reason(EXDEV); }), Plan::refuse,
     "cannot replace", EXDEV},
    {"an owner, group or ACL the new file may not be given",
     plain_file_with([](Look& l) { l.rights_refused = reason(EPERM); }), Plan::in_place},
    {"an owner that the run's user namespace has no number for",
     plain_file_with([](Look& l) { l.rights_refused = reason(EINVAL); }), Plan::in_place},
    {"the rights not given for want of memory",
     plain_file_with([](Look& l) { l.rights_refused = reason(ENOMEM); }), Plan::refuse,
     "cannot replace", ENOMEM},
    {"the rights not given: the disk full as the ACL is written",
     plain_file_with([](Look& l) { l.rights_refused = reason(ENOSPC); }), Plan::refuse,
     "cannot replace", ENOSPC},
    {"the rights not given, in the system's own code",
     plain_file_with([](Look& l) { l.rights_refused = reason(ENOSPC, windows_disk_full); }),
     Plan::refuse, "cannot replace", ENOSPC, nullptr,
     windows_disk_full},
    {"the rights not given: an input/output error",
     plain_file_with([](Look& l) { l.rights_refused = reason(EIO); }), Plan::refuse,
     "cannot replace", EIO},
    {"another user's file in a shared sticky folder, replaced whole",
     plain_file_with(in_a_shared_sticky_directory), Plan::replace},
    {"another user's file with other names in a shared sticky folder",
     plain_file_with([](Look& l) {
         // With one name this file is replaced whole and the guard never matters. The second link
         // forces writing in place, which means opening the old file, and there the guard refuses
         // it.
         in_a_shared_sticky_directory(l);
         l.file.links = 2;
     }),
     Plan::refuse, "cannot replace", EACCES},
    {"another user's FIFO in a shared sticky folder",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         as_a_fifo(l);
     }),
     Plan::refuse, "cannot replace", EACCES},
    {"another user's FIFO there, the kernel's settings unreadable",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         as_a_fifo(l);
         // -1 stands for a setting that could not be read. In a folder that others may write in it
         // counts as guarded, and the refusal says why in words of its own.
         l.directory.protected_fifos = -1;
     }),
     Plan::refuse, "cannot replace", EACCES,
     "it is another user's in a sticky folder, and the kernel's settings that guard it there "
     "cannot be read"},
    {"another user's file there whose new file may not be given its rights",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         // Outside such a folder EPERM here leads to writing in place. Here that way is closed
         // too, and the error reported is the EACCES of the guard, not the EPERM that led to it.
         l.rights_refused = reason(EPERM);
     }),
     Plan::refuse, "cannot replace", EACCES},
    {"the run's own file with other names in a shared sticky folder",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         l.file.links = 2;
         // Has to follow the call above, which sets the owner to 1001; now both are 1000, and the
         // run may open its own file.
         l.file.owner = l.run_user;
     }),
     Plan::in_place},
    {"the folder owner's file with other names in a shared sticky folder",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         l.file.links = 2;
         // Both are now 0: a file of the folder's owner is exempt, whoever runs the program.
         l.file.owner = l.directory.owner;
     }),
     Plan::in_place},
    {"another user's device in a shared sticky folder",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         // fifo stays false, so this is a device; both settings are at 1 and still do not stop it.
         l.file.regular = false;
     }),
     Plan::in_place},
    {"another user's FIFO there, guarded by fs.protected_regular alone",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         as_a_fifo(l);
         // protected_regular is still 1, so the plan shows that it has no say over a FIFO.
         l.directory.protected_fifos = 0;
     }),
     Plan::in_place},
    {"another user's file with other names there, guarded by fs.protected_fifos alone",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         l.file.links = 2;
         // The reverse of the row before: protected_fifos is still 1 but has no say over a regular
         // file.
         l.directory.protected_regular = 0;
     }),
     Plan::in_place},
    {"another user's FIFO in a folder that others may write in, not sticky",
     plain_file_with([](Look& l) {
         in_a_shared_sticky_directory(l);
         as_a_fifo(l);
         // Without the sticky bit the guard falls away, though others may write in the folder and
         // both settings are at 1.
         l.directory.sticky = false;
     }),
     Plan::in_place},
    {"another user's FIFO in a sticky folder of a group, at level 1",
     plain_file_with([](Look& l) {
         in_a_sticky_group_directory(l);
         as_a_fifo(l);
     }),
     Plan::in_place},
    {"another user's FIFO in a sticky folder of a group, at level 2",
     plain_file_with([](Look& l) {
         in_a_sticky_group_directory(l);
         as_a_fifo(l);
         // Only the level differs from the row before, and it turns in_place into a refusal.
         l.directory.protected_fifos = 2;
     }),
     Plan::refuse, "cannot replace", EACCES},
    {"another user's FIFO in a sticky folder of a group, the settings unreadable",
     plain_file_with([](Look& l) {
         in_a_sticky_group_directory(l);
         as_a_fifo(l);
         // Unlike in a folder open to others, an unreadable setting does not refuse here: only
         // level 2 would guard a group's folder, and it is not assumed.
         l.directory.protected_fifos = -1;
     }),
     Plan::in_place},
};

// Comparing two const char* with EXPECT_EQ would compare addresses, and a std::string cannot be
// made from null. As strings, null equals null, and a mismatch prints readable text.
std::string text(const char* s)
{
    return s ? s : "(none)";
}

class ReplacementPlan : public ::testing::TestWithParam<Row> {};

TEST_P(ReplacementPlan, DecidesEachRow)
{
    const Row& row = GetParam();
    Decision decision = decide(row.look);
    // Cast because a scoped enum does not convert to a number by itself; a failure then prints the
    // positions of the two plans in Plan.
    EXPECT_EQ(static_cast<int>(decision.plan), static_cast<int>(row.plan));
    // The error and the reason count only for a refusal. For the other plans the row says nothing
    // of them, so what the decision holds there is not checked.
    if (row.plan == Plan::refuse) {
        // The verb comes from the look and not from the decision, so it is tested with the same
        // look that was decided on.
        EXPECT_EQ(text(failure_verb(row.look)), text(row.what));
        EXPECT_EQ(decision.error.meaning, row.error) << std::strerror(decision.error.meaning);
        EXPECT_EQ(decision.error.system_code, row.system_code);
        EXPECT_EQ(text(decision.own_reason), text(row.own_reason));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplacementPlan, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // Names each test after its row's text instead of a bare index, so
                             // that a failure tells which rule broke.
                             return test_name(info.param.why);
                         });

}  // namespace
