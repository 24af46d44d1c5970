// The decision of how the definition file is written, from the facts that a
// look at its name gathers: every rule is a row.
#include "replacement_plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// An existing regular file with one name, the run may write it, and its
// entry was found in its folder: the plain case, which is replaced whole.
Look plain_file()
{
    Look look{};
    look.exists = true;
    look.name_taken = true;
    look.regular = true;
    look.links = 1;
    look.located = true;
    return look;
}

struct Row {
    const char* why;
    Look look;
    Plan plan;
    const char* what = nullptr;  // for a refusal
    int error = 0;
    const char* own_reason = nullptr;
};

template <typename Change>
Look plain_file_with(Change change)
{
    Look look = plain_file();
    change(look);
    return look;
}

const Row rows[] = {
    {"a regular file with one name, found in its folder", plain_file(), Plan::replace},
    {"no file at the end of the name's links",
     [] {
         Look look{};
         look.missing = true;
         return look;
     }(),
     Plan::make},
    {"a dangling link: the name is taken, but no file is there",
     [] {
         Look look{};
         look.missing = true;
         look.name_taken = true;
         return look;
     }(),
     Plan::make},
    {"a name that cannot be looked at, taken",
     [] {
         Look look{};
         look.name_taken = true;
         look.error = ELOOP;
         return look;
     }(),
     Plan::refuse, "cannot replace", ELOOP},
    {"a name that cannot be looked at, not taken",
     [] {
         Look look{};
         look.error = ENOTDIR;
         return look;
     }(),
     Plan::refuse, "cannot create", ENOTDIR},
    {"the listing under another name", plain_file_with([](Look& l) { l.is_listing = true; }),
     Plan::refuse, "cannot replace", 0, "it is the listing itself"},
    {"the listing with other names too",
     plain_file_with([](Look& l) { l.is_listing = true; l.links = 2; }), Plan::refuse,
     "cannot replace", 0, "it is the listing itself"},
    {"a device that is also the listing is written",
     plain_file_with([](Look& l) { l.is_listing = true; l.regular = false; }), Plan::in_place},
    {"a file the run may not write",
     plain_file_with([](Look& l) { l.write_error = EACCES; }), Plan::refuse, "cannot replace",
     EACCES},
    {"a file with other names the run may not write",
     plain_file_with([](Look& l) { l.write_error = EACCES; l.links = 2; }), Plan::refuse,
     "cannot replace", EACCES},
    {"a FIFO whose right to write its open checks",
     plain_file_with([](Look& l) { l.write_error = EACCES; l.regular = false; }), Plan::in_place},
    {"no name left: another run replaced it", plain_file_with([](Look& l) { l.links = 0; }),
     Plan::look_again, "cannot replace", ENOENT},
    {"other hard links", plain_file_with([](Look& l) { l.links = 2; }), Plan::in_place},
    {"a FIFO or a device", plain_file_with([](Look& l) { l.regular = false; }), Plan::in_place},
    {"through a link into /proc", plain_file_with([](Look& l) { l.through_magic_link = true; }),
     Plan::in_place},
    {"its entry not found where /proc says it lies",
     plain_file_with([](Look& l) { l.located = false; }), Plan::in_place},
    {"mounted on its name", plain_file_with([](Look& l) { l.mount_point = true; }),
     Plan::in_place},
    {"the folder takes no new file, or the rights cannot be given",
     plain_file_with([](Look& l) { l.temporary_refused = true; }), Plan::in_place},
};

std::string text(const char* s)
{
    return s ? s : "(none)";
}

TEST(ReplacementPlan, DecidesEachRow)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Decision decision = decide(row.look);
        EXPECT_EQ(static_cast<int>(decision.plan), static_cast<int>(row.plan));
        if (row.plan == Plan::refuse || row.plan == Plan::look_again) {
            EXPECT_EQ(text(decision.what), text(row.what));
            EXPECT_EQ(decision.error, row.error) << std::strerror(decision.error);
            EXPECT_EQ(text(decision.own_reason), text(row.own_reason));
        }
    }
}

}  // namespace
