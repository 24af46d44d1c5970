// The rules for the run's files (see files.h), written once over the
// platform's primitives.
#include "files.h"

#include "platform.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t longest_component = 255;  // bytes, on the usual file systems
constexpr std::size_t suffix_size = 7;          // ".XXXXXX"
constexpr int most_name_attempts = 100;

// The one definition file of a run. Begun, it is written either to a
// temporary file (`temporary` is set, `existing` is the file it replaces or
// -1) or in place (`temporary` is empty, the stream owns the file).
struct DefinitionFile {
    char target[resolved_name_size];     // the name with its links resolved
    char temporary[resolved_name_size];  // empty when written in place
    int existing;                        // open until the commit, or -1
    FileFacts facts;                     // of the existing file
    bool created;                        // opening it made it: remove it on failure
    std::FILE* stream;
};

DefinitionFile definitions{{}, {}, -1, {}, false, nullptr};

const Failure success{nullptr, nullptr};

Failure failed(const char* what)
{
    return {what, std::strerror(errno)};
}

// Cleans up before the failure is told, and keeps its reason.
Failure abandon_after(Failure failure)
{
    abandon_definitions();
    return failure;
}

bool same_file(const FileFacts& a, const FileFacts& b)
{
    return a.device == b.device && a.index == b.index;
}

bool still_leads_to(const char* path, const FileFacts& facts)
{
    FileFacts now;
    return describe_path(path, now) && same_file(now, facts);
}

bool is_inside_character(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The target's name, cut if the suffix would make it too long, a dot and six
// letters or digits; in the target's own folder.
bool name_temporary(int attempt)
{
    const char* target = definitions.target;
    std::size_t kept = directory_size(target);
    std::size_t component = std::strlen(target + kept);
    if (component > longest_component - suffix_size) {
        component = longest_component - suffix_size;
        while (names_take_whole_characters && component > 0 &&
               is_inside_character(target[kept + component]))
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
        bits = bits * 6364136223846793005ull + 1442695040888963407ull;
        suffix[i] = letters[(bits >> 33) % (sizeof letters - 1)];
    }
    suffix[suffix_size - 1] = '\0';
    return true;
}

// Creates the temporary file under a name that no file has, with its stream.
bool start_temporary(bool private_file)
{
    int fd = -1;
    for (int attempt = 0; attempt < most_name_attempts; ++attempt) {
        if (!name_temporary(attempt))
            break;
        fd = create_temporary(definitions.temporary, private_file);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        definitions.temporary[0] = '\0';
        return false;
    }
    definitions.stream = fdopen(fd, "wb");
    if (!definitions.stream) {
        int reason = errno;
        close_file(fd);
        remove_temporary(definitions.temporary);
        definitions.temporary[0] = '\0';
        errno = reason;
        return false;
    }
    return true;
}

void drop_temporary()
{
    std::fclose(definitions.stream);
    definitions.stream = nullptr;
    remove_temporary(definitions.temporary);
    definitions.temporary[0] = '\0';
}

// Where the folder refuses a new file, not where it has no room or the
// program no descriptor.
bool refuses_new_file(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

Failure begin_in_place()
{
    if (definitions.facts.regular && !empty_file(definitions.existing))
        return abandon_after(failed("cannot replace"));
    definitions.stream = fdopen(definitions.existing, "wb");
    if (!definitions.stream)
        return abandon_after(failed("cannot replace"));
    definitions.existing = -1;
    return success;
}

Failure begin_new_file(const char* name)
{
    if (!resolve_links(name, -1, definitions.target) || !start_temporary(false))
        return abandon_after(failed("cannot create"));
    return success;
}

// A regular file with one name: replaced by a private temporary file that
// takes its owner, group and permissions before anything is written.
Failure begin_replacing(const char* name)
{
    if (!resolve_links(name, definitions.existing, definitions.target) ||
        !still_leads_to(definitions.target, definitions.facts))
        return begin_in_place();  // it cannot be named to be replaced
    if (!start_temporary(true))
        return refuses_new_file(errno) ? begin_in_place() : abandon_after(failed("cannot replace"));
    int fd = fileno(definitions.stream);
    if (!adopt_owner(fd, definitions.facts)) {
        if (errno != EPERM)
            return abandon_after(failed("cannot replace"));
        drop_temporary();
        return begin_in_place();
    }
    if (!adopt_mode(fd, definitions.facts))
        return abandon_after(failed("cannot replace"));
    return success;
}

// Renames the finished temporary file over the target, unless the target's
// name no longer leads to the file found at the start.
Failure move_temporary()
{
    bool replacing = definitions.existing >= 0;
    if (replacing) {
        if (!still_leads_to(definitions.target, definitions.facts))
            return {"cannot replace", "it was moved or replaced during the run"};
        close_file(definitions.existing);  // Windows replaces no file held open
        definitions.existing = -1;
    }
    if (!move_into_place(definitions.temporary, definitions.target, replacing))
        return failed("cannot replace");
    definitions.temporary[0] = '\0';
    return success;
}

}  // namespace

bool prepare_run()
{
    return guard_run();
}

std::FILE* open_listing(const char* name)
{
    return std::fopen(name, "rb");
}

void print_message(const char* text)
{
    write_message(text);
}

Failure begin_definitions(const char* name, std::FILE* listing)
{
    definitions.target[0] = '\0';
    definitions.existing = open_existing(name, definitions.created);
    if (definitions.existing < 0)
        return errno == ENOENT ? begin_new_file(name) : failed("cannot replace");
    if (!describe(definitions.existing, definitions.facts))
        return abandon_after(failed("cannot replace"));
    // Emptying it would destroy the listing.
    FileFacts listing_facts;
    if (definitions.facts.regular && describe(fileno(listing), listing_facts) &&
        same_file(definitions.facts, listing_facts))
        return abandon_after({"cannot replace", "it is the listing itself"});
    if (!definitions.facts.regular || definitions.facts.links > 1)
        return begin_in_place();  // every name of it sees the result
    return begin_replacing(name);
}

std::FILE* definitions_stream()
{
    return definitions.stream;
}

Failure commit_definitions()
{
    Failure failure = success;
    if (std::fflush(definitions.stream) != 0)
        failure = failed("cannot write");
    if (std::fclose(definitions.stream) != 0 && !failure.what)
        failure = failed("cannot write");
    definitions.stream = nullptr;
    if (!failure.what && definitions.temporary[0] != '\0')
        failure = move_temporary();
    return failure.what ? abandon_after(failure) : success;
}

void abandon_definitions()
{
    if (definitions.stream)
        std::fclose(definitions.stream);
    definitions.stream = nullptr;
    if (definitions.temporary[0] != '\0')
        remove_temporary(definitions.temporary);
    definitions.temporary[0] = '\0';
    if (definitions.existing >= 0)
        close_file(definitions.existing);
    definitions.existing = -1;
    if (definitions.created && definitions.target[0] != '\0')
        remove_file(definitions.target);
    definitions.created = false;
}
