// The rules for the run's files (see files.h), written once over the
// platform's primitives.
#include "files.h"

#include "platform.h"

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

const Failure success{nullptr, 0, nullptr, nullptr};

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
// `replaced` is the file it is to replace, or -1.
bool start_temporary(DefinitionFile& definitions, int replaced)
{
    int fd = -1;
    for (int attempt = 0; attempt < most_name_attempts; ++attempt) {
        if (!name_temporary(definitions, attempt))
            break;
        fd = create_temporary(definitions.folder, definitions.temporary, replaced);
        if (fd >= 0 || error_meaning(errno) != EEXIST)
            break;
    }
    if (fd >= 0 && !(definitions.stream = fdopen(fd, "wb"))) {
        int reason = errno;
        close_file(fd);
        remove_temporary(definitions.folder, definitions.temporary);
        errno = reason;
        fd = -1;
    }
    if (fd < 0)
        definitions.temporary[0] = '\0';
    return fd >= 0;
}

// Where the folder refuses a new file, or the new file cannot be given the
// old one's owner, group or access rights; not where there is no room or no
// descriptor left.
bool calls_for_writing_in_place(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == EINVAL ||
           error == ENOTSUP || error == EOPNOTSUPP;
}

// Where following the name's links by their text, or opening what they name,
// fails although the name led to a file: the text names no path to it (a
// link into /proc, another view of the file system) or changed meanwhile.
bool names_no_path_to_it(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP;
}

// The failure of the call that just failed, once the open file `fd` is
// closed and everything else cleaned up.
Failure cannot_replace(DefinitionFile& definitions, int fd)
{
    Failure failure = failed("cannot replace");
    close_file(fd);
    return abandon_after(definitions, failure);
}

// Writes into the file found, as a shell redirection would: opened by the
// name again, it must still be that file, or `again` asks for a new start.
Failure begin_in_place(DefinitionFile& definitions, const char* name, const FileFacts& found,
                       bool& again)
{
    abandon_definitions(definitions);
    int fd = open_for_writing(name);
    FileFacts facts;
    if (fd < 0 || !describe(fd, facts))
        return fd < 0 ? failed("cannot replace") : cannot_replace(definitions, fd);
    if (!same_file(facts, found)) {
        close_file(fd);
        again = true;
        return {"cannot replace", EAGAIN, nullptr, nullptr};
    }
    if ((facts.regular && !empty_file(fd)) || !(definitions.stream = fdopen(fd, "wb")))
        return cannot_replace(definitions, fd);
    return success;
}

Failure begin_new_file(DefinitionFile& definitions, const char* name)
{
    definitions.replacing = false;
    if (!locate(name, -1, definitions.folder, definitions.name, sizeof definitions.name) ||
        !start_temporary(definitions, -1))
        return abandon_after(definitions, failed("cannot create"));
    return success;
}

constexpr int elsewhere = -2;

// The file at the end of the name's links, followed by their text, opened
// so that its rights can be read; `elsewhere` where that is not the file
// found, or -1 when the links cannot be followed.
int open_located(DefinitionFile& definitions, const char* name, int found,
                 const FileFacts& facts)
{
    if (!locate(name, found, definitions.folder, definitions.name, sizeof definitions.name))
        return names_no_path_to_it(error_meaning(errno)) ? elsewhere : -1;
    int entry = open_entry(definitions.folder, definitions.name);
    if (entry < 0)
        return names_no_path_to_it(error_meaning(errno)) ? elsewhere : -1;
    FileFacts at_entry;
    if (!describe(entry, at_entry) || !same_file(at_entry, facts)) {
        close_file(entry);
        return elsewhere;
    }
    return entry;
}

// A regular file with one name, at the end of the name's links: replaced by
// a temporary file that has its owner, group and access rights before
// anything is written. Anywhere else, the file found is written in place.
Failure begin_replacing(DefinitionFile& definitions, const char* name, int found,
                        const FileFacts& facts, bool& again)
{
    definitions.replacing = true;
    int entry = open_located(definitions, name, found, facts);
    if (entry == -1)
        return abandon_after(definitions, failed("cannot replace"));
    if (entry == elsewhere)
        return begin_in_place(definitions, name, facts, again);
    if (!start_temporary(definitions, entry)) {
        if (calls_for_writing_in_place(error_meaning(errno))) {
            close_file(entry);
            return begin_in_place(definitions, name, facts, again);
        }
        return cannot_replace(definitions, entry);
    }
    close_file(entry);
    return success;
}

// What stops the file found from being written at all.
Failure check_found(int found, FileFacts& facts, std::FILE* listing)
{
    FileFacts listing_facts;
    if (!describe(found, facts))
        return failed("cannot replace");
    // Emptying it would destroy the listing.
    if (facts.regular && describe(fileno(listing), listing_facts) &&
        same_file(facts, listing_facts))
        return {"cannot replace", 0, "it is the listing itself", nullptr};
    // Anything else is checked as it is opened for writing in place.
    if (facts.regular && !may_write(found))
        return failed("cannot replace");
    return success;
}

// Begins with the file that the name leads to now; `again` where another
// file took the name meanwhile.
Failure begin_existing(DefinitionFile& definitions, const char* name, int found,
                       std::FILE* listing, bool& again)
{
    FileFacts facts;
    Failure failure = check_found(found, facts, listing);
    if (!failure.what && facts.links == 0) {
        // No name is left to it: another run replaced it, or the name is a
        // link into /proc to a deleted file, where the result would be lost.
        again = true;
        failure = {"cannot replace", ENOENT, nullptr, nullptr};
    } else if (!failure.what) {
        // Every name of a file with several sees the result.
        failure = facts.regular && facts.links == 1
                      ? begin_replacing(definitions, name, found, facts, again)
                      : begin_in_place(definitions, name, facts, again);
    }
    close_file(found);
    return failure;
}

}  // namespace

Failure failed(const char* what)
{
    return {what, errno, nullptr, nullptr};
}

bool prepare_run()
{
    return guard_run();
}

std::FILE* open_listing(const char* name)
{
    return std::fopen(name, "rb");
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
    if (failure.kept_in)
        print_message("symdef: %s '%s': %s; the definitions are kept in '%s'\n", failure.what,
                      file_name, reason, failure.kept_in);
    else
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
        int found = find_existing(name);
        if (found < 0 && error_meaning(errno) == ENOENT)
            return begin_new_file(definitions, name);
        if (found < 0) {
            failure = failed("cannot replace");
            if (!exists(name))
                failure.what = "cannot create";
            return failure;
        }
        failure = begin_existing(definitions, name, found, listing, again);
    }
    return failure;
}

Failure commit_definitions(DefinitionFile& definitions, int write_error)
{
    Failure failure = success;
    if (write_error != 0)
        failure = {"cannot write", write_error, nullptr, nullptr};
    else if (std::fflush(definitions.stream) != 0)
        failure = failed("cannot write");
    if (std::fclose(definitions.stream) != 0 && !failure.what)
        failure = failed("cannot write");
    definitions.stream = nullptr;
    if (!failure.what && definitions.temporary[0] != '\0') {
        bool target_lost = false;
        if (move_into_place(definitions.folder, definitions.temporary, definitions.name,
                            definitions.replacing, target_lost)) {
            definitions.temporary[0] = '\0';
        } else {
            failure = failed(definitions.replacing ? "cannot replace" : "cannot create");
            // The result is all that is left: it stays, and the message says where.
            if (target_lost) {
                failure.kept_in = definitions.temporary;
                definitions.kept = true;
            }
        }
    }
    // After a success only the folder is left to close.
    return abandon_after(definitions, failure);
}

void abandon_definitions(DefinitionFile& definitions)
{
    if (definitions.stream)
        std::fclose(definitions.stream);
    definitions.stream = nullptr;
    if (definitions.temporary[0] != '\0' && !definitions.kept) {
        remove_temporary(definitions.folder, definitions.temporary);
        definitions.temporary[0] = '\0';
    }
    if (definitions.folder >= 0)
        close_file(definitions.folder);
    definitions.folder = -1;
}
