// The rules for the run's files (see files.h), written once over the
// platform's primitives.
#include "files.h"

#include "platform.h"
#include "replacement_plan.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

constexpr std::size_t longest_component = 255;  // bytes, on the usual file systems
constexpr std::size_t suffix_size = 7;          // ".XXXXXX"
constexpr int most_name_attempts = 100;
// Runs at once replace the file under each other's feet; each is found anew
// at most this many times.
constexpr int most_resolutions = 8;

const Failure success{nullptr, 0, nullptr};

// Cleans up before the failure is told, and keeps its reason.
Failure abandon_after(DefinitionFile& definitions, Failure failure)
{
    abandon_definitions(definitions);
    return failure;
}

bool same_file(const FileFacts& a, const FileFacts& b)
{
    return a.device == b.device && a.index == b.index && a.index_high == b.index_high;
}

bool is_inside_character(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The definition file's name, cut if the suffix would make it too long, a dot
// and six letters or digits; in the same folder.
bool name_temporary(DefinitionFile& definitions, int attempt)
{
    const char* target = definitions.name;
    std::size_t kept = directory_size(target);
    std::size_t component = std::strlen(target + kept);
    if (component > longest_component - suffix_size) {
        component = longest_component - suffix_size;
        // Cut before a UTF-8 character, not inside one, which some file
        // systems refuse; a name of other bytes is cut at most 3 bytes short.
        for (int back = 0; back < 3 && is_inside_character(target[kept + component]); ++back)
            --component;
    }
    if (kept + component + suffix_size >= resolved_name_size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(definitions.temporary, target, kept + component);
    char* suffix = definitions.temporary + kept + component;
    *suffix++ = '.';
    const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = temporary_name_seed(attempt);
    for (std::size_t i = 0; i + 1 < suffix_size; ++i) {
        // Knuth's 64-bit linear congruential step (MMIX); its high bits are
        // the well mixed ones, hence the shift below.
        bits = bits * 6364136223846793005ull + 1442695040888963407ull;
        suffix[i] = letters[(bits >> 33) % (sizeof letters - 1)];
    }
    suffix[suffix_size - 1] = '\0';
    return true;
}

// Creates the temporary file under a name that no file has, with its stream;
// `replaced` is the entry of the file it is to replace, or -1.
Creation start_temporary(DefinitionFile& definitions, int replaced)
{
    Creation creation = Creation::failed;
    int fd = -1;
    for (int attempt = 0; attempt < most_name_attempts; ++attempt) {
        if (!name_temporary(definitions, attempt))
            break;
        fd = create_temporary(definitions.folder, definitions.temporary, replaced, creation);
        if (creation != Creation::name_taken)
            break;
    }
    if (fd >= 0 && !(definitions.stream = fdopen(fd, "wb"))) {
        int reason = errno;
        close_file(fd);
        remove_temporary(definitions.folder, definitions.temporary);
        errno = reason;
        fd = -1;
        creation = Creation::failed;
    }
    if (fd < 0)
        definitions.temporary[0] = '\0';
    return creation;
}

// What the look holds open for the act: the file found, and its own entry
// in the folder where it lies (definitions.folder), for its rights.
struct Seen {
    Look look;
    FileFacts facts;
    int found;
    int entry;
};

void close_seen(Seen& seen)
{
    if (seen.entry >= 0)
        close_file(seen.entry);
    if (seen.found >= 0)
        close_file(seen.found);
    seen.entry = seen.found = -1;
}

// Whether the file found lies in a folder under a name that leads to it
// itself: `entry` is then that name, opened, in definitions.folder.
bool find_its_entry(DefinitionFile& definitions, const char* name, Seen& seen)
{
    if (!locate_found(name, seen.found, definitions.folder, definitions.name,
                      sizeof definitions.name))
        return false;
    seen.entry = open_entry(definitions.folder, definitions.name);
    FileFacts at_entry;
    return seen.entry >= 0 && describe(seen.entry, at_entry) && same_file(at_entry, seen.facts);
}

// Gathers the facts about the name and the file it leads to; nothing there
// is read or written.
void look_at(DefinitionFile& definitions, const char* name, std::FILE* listing, Seen& seen)
{
    abandon_definitions(definitions);
    seen = {};
    seen.entry = -1;
    Look& look = seen.look;
    seen.found = find_existing(name, look.through_magic_link);
    if (seen.found < 0) {
        look.error = errno;
        look.missing = error_meaning(errno) == ENOENT;
        look.name_taken = exists(name);
        return;
    }
    if (!describe(seen.found, seen.facts)) {
        look.error = errno;
        look.name_taken = true;
        return;
    }
    look.exists = true;
    look.regular = seen.facts.regular;
    look.links = seen.facts.links;
    look.mount_point = is_mount_point(seen.found);
    FileFacts listing_facts;
    look.is_listing =
        describe(fileno(listing), listing_facts) && same_file(seen.facts, listing_facts);
    if (look.regular && !may_write(seen.found))
        look.write_error = errno;
    look.located = find_its_entry(definitions, name, seen);
}

Failure make_new_file(DefinitionFile& definitions, const char* name)
{
    definitions.replacing = false;
    if (!locate_new(name, definitions.folder, definitions.name, sizeof definitions.name) ||
        start_temporary(definitions, -1) != Creation::made)
        return abandon_after(definitions, failed("cannot create"));
    return success;
}

// Writes into the file found, as a shell redirection would: opened by the
// name again, it must still be that file, or `again` asks for a new look.
// It is cut to what was written only when the definitions are committed.
Failure write_in_place(DefinitionFile& definitions, const char* name, const Seen& seen,
                       bool& again)
{
    abandon_definitions(definitions);
    int fd = open_in_place(name);
    FileFacts facts;
    if (fd < 0 || !describe(fd, facts)) {
        Failure failure = failed("cannot replace");
        if (fd >= 0)
            close_file(fd);
        return failure;
    }
    if (!same_file(facts, seen.facts)) {
        close_file(fd);
        again = true;
        return {"cannot replace", EAGAIN, nullptr};
    }
    if (!(definitions.stream = fdopen(fd, "wb"))) {
        Failure failure = failed("cannot replace");
        close_file(fd);
        return failure;
    }
    definitions.cut_when_done = facts.regular;
    return success;
}

// Carries out one look's plan; `again` where another look is needed.
Failure act(DefinitionFile& definitions, const char* name, Seen& seen, bool& again)
{
    Decision decision = decide(seen.look);
    if (decision.plan == Plan::replace) {
        definitions.replacing = true;
        Creation creation = start_temporary(definitions, seen.entry);
        if (creation == Creation::made)
            return success;
        if (creation != Creation::folder_refuses && creation != Creation::rights_refused)
            return abandon_after(definitions, failed("cannot replace"));
        seen.look.temporary_refused = true;
        decision = decide(seen.look);
    }
    switch (decision.plan) {
    case Plan::make:
        return make_new_file(definitions, name);
    case Plan::in_place:
        return write_in_place(definitions, name, seen, again);
    case Plan::look_again:
        again = true;
        break;
    default:
        break;
    }
    return abandon_after(definitions, {decision.what, decision.error, decision.own_reason});
}

}  // namespace

Failure failed(const char* what)
{
    return {what, errno, nullptr};
}

bool prepare_run()
{
    return guard_run();
}

std::FILE* open_listing(const char* name)
{
    return open_for_reading(name);
}

bool file_exists(const char* name)
{
    return exists(name);
}

bool names_no_file(int error)
{
    int meaning = error_meaning(error);
    return meaning == ENOENT || (windows_conventions && meaning == EINVAL);
}

bool same_file_name(const char* a, const char* b)
{
    if (!windows_conventions)
        return std::strcmp(a, b) == 0;
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

bool asks_for_help(const char* word)
{
    bool windows_help = std::strcmp(word, "/?") == 0 || std::strcmp(word, "-?") == 0;
    return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0 ||
           (windows_conventions && windows_help);
}

void print_failure(const Failure& failure, const char* file_name)
{
    char system_reason[message_size];
    const char* reason = failure.own_reason;
    if (!reason) {
        error_text(failure.error, system_reason, sizeof system_reason);
        reason = system_reason;
    }
    print_message("symdef: %s '%s': %s\n", failure.what, file_name, reason);
}

void print_message(const char* format, ...)
{
    char message[message_size];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    write_message(message);
}

Failure begin_definitions(DefinitionFile& definitions, const char* name, std::FILE* listing)
{
    definitions = {nullptr, -1, {}, {}, false, false};
    Failure failure = success;
    bool again = true;
    for (int attempt = 0; again && attempt < most_resolutions; ++attempt) {
        again = false;
        Seen seen;
        look_at(definitions, name, listing, seen);
        failure = act(definitions, name, seen, again);
        close_seen(seen);
    }
    return failure;
}

Failure commit_definitions(DefinitionFile& definitions, int write_error)
{
    Failure failure = success;
    if (write_error != 0)
        failure = {"cannot write", write_error, nullptr};
    else if (std::fflush(definitions.stream) != 0 ||
             (definitions.cut_when_done && !cut_here(fileno(definitions.stream))))
        failure = failed("cannot write");
    if (failure.what)
        return abandon_after(definitions, failure);
    int closed = std::fclose(definitions.stream);
    definitions.stream = nullptr;
    if (closed != 0)
        return abandon_after(definitions, failed("cannot write"));
    if (definitions.temporary[0] != '\0') {
        if (move_into_place(definitions.folder, definitions.temporary, definitions.name))
            definitions.temporary[0] = '\0';
        else
            failure = failed(definitions.replacing ? "cannot replace" : "cannot create");
    }
    // After a success only the folder is left to close.
    return abandon_after(definitions, failure);
}

void abandon_definitions(DefinitionFile& definitions)
{
    if (definitions.stream) {
        // Written in place, the file keeps what reached it and no more, and
        // stays as it was where nothing did.
        if (definitions.cut_when_done) {
            std::fflush(definitions.stream);
            if (std::ftell(definitions.stream) != 0)
                cut_here(fileno(definitions.stream));
        }
        std::fclose(definitions.stream);
    }
    definitions.stream = nullptr;
    definitions.cut_when_done = false;
    if (definitions.temporary[0] != '\0') {
        remove_temporary(definitions.folder, definitions.temporary);
        definitions.temporary[0] = '\0';
    }
    if (definitions.folder >= 0)
        close_file(definitions.folder);
    definitions.folder = -1;
}
