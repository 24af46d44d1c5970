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
// Runs at once replace the file under each other's feet, and each change
// met sends the run to look again, at most this many times.
constexpr int most_looks = 8;

const Failure success{nullptr, no_error, nullptr};
const char* const kept_changing = "it kept changing while symdef looked at it";

// Owns an open descriptor, and closes it when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close_file(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool same_file(const FileFacts& a, const FileFacts& b)
{
    return a.id == b.id;
}

// The facts of an open file, where only whether they could be had matters.
bool status_of(int fd, FileFacts& facts)
{
    Error ignored;
    return file_status(fd, facts, ignored);
}

bool is_inside_character(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The target's name, cut if the suffix would make it too long, a dot and six
// letters or digits; in the same directory.
bool name_temporary(const char* target, char* temporary, int attempt, Error& error)
{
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
        error = errno_error(ENAMETOOLONG);
        return false;
    }
    std::memcpy(temporary, target, kept + component);
    char* suffix = temporary + kept + component;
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

// Where the name leads, as one look found it: the facts that the decision
// reads, and what the look holds open for carrying the plan out.
struct Place {
    Look look{};
    Descriptor found;      // the file that the name led to, opened for no data
    Descriptor directory;  // where it lies, or where a new file is to be made
    Descriptor entry;      // its entry there, opened itself
    char entry_name[resolved_name_size]{};  // the entry's name in the directory
};

// Finds the directory and the entry at the end of the name's links; for a
// file found, the entry must be that file.
void find_place(const char* name, Place& place)
{
    Look& look = place.look;
    int directory = -1;
    int entry = -1;
    if (!locate(name, place.found.get(), directory, place.entry_name, sizeof place.entry_name,
                entry, look.locate_error))
        return;
    place.directory.reset(directory);
    place.entry.reset(entry);
    if (!directory_status(directory, look.directory, look.locate_error))
        return;
    look.run_user = run_user();
    // A new file takes the name whatever took it meanwhile.
    if (look.target != Look::Target::file)
        return;
    FileFacts at_entry;
    look.moved = entry < 0 || !status_of(entry, at_entry) || !same_file(at_entry, look.file);
}

// Whether the name, resolved once more, leads to the file that `facts`
// describe. Where it leads to none, `error` says why: ENOENT where there is
// no file, nothing where there is another.
bool name_leads_to(const char* name, const FileFacts& facts, Error& error)
{
    bool through_magic_link;
    Descriptor again(find_existing(name, through_magic_link, error));
    FileFacts now;
    if (again.get() >= 0 && file_status(again.get(), now, error))
        return same_file(now, facts);
    return false;
}

// Whether a name that does not lead to the file found any more was changed
// meanwhile, rather than failed to be resolved.
bool changed(Error error)
{
    return error.meaning == 0 || error.meaning == ENOENT;
}

// Whether the name, resolved once more, still leads to the file found; a
// failure other than finding no file is a reason of its own.
void check_name_again(const char* name, Place& place)
{
    Error error;
    if (name_leads_to(name, place.look.file, error))
        return;
    if (changed(error))
        place.look.moved = true;
    else if (place.look.locate_error.meaning == 0)
        place.look.locate_error = error;
}

// Gathers the facts about the name, the file it leads to and where that
// lies; nothing there is read or written.
void look_at(const char* name, const FileIdentity& listing, Place& place)
{
    Look& look = place.look;
    place.found.reset(find_existing(name, look.through_magic_link, look.error));
    if (place.found.get() < 0) {
        bool none_yet = look.error.meaning == ENOENT;
        look.target = none_yet ? Look::Target::none_yet : Look::Target::unreachable;
        look.name_taken = exists(name);
        if (none_yet)
            find_place(name, place);
        return;
    }
    if (!file_status(place.found.get(), look.file, look.error)) {
        look.name_taken = true;
        return;
    }
    look.target = Look::Target::file;
    look.mount_point = is_mount_point(place.found.get());
    look.is_listing = look.file.id == listing;
    may_write(place.found.get(), look.write_error);
    // A link into /proc leads to an open file, not to an entry in a directory.
    if (!look.through_magic_link)
        find_place(name, place);
    look.unnamed_descriptors = !descriptors_have_names();
    check_name_again(name, place);
}

// What carrying a plan out did: the definitions are begun, or it failed; or
// the name changed and the run is to look again; or it learnt why the
// temporary file cannot be made, a fact of the look, and the run is to
// decide again.
struct Result {
    enum Outcome { begun, failed, look_again, decide_again } outcome;
    Failure failure;
};

const Result begun{Result::begun, success};
const Result look_again{Result::look_again, success};
const Result decide_again{Result::decide_again, success};

Result failed_result(const char* what, Error error)
{
    return {Result::failed, {what, error, nullptr}};
}

// The definitions' stream on the file opened for them; a regular file's
// data is to reach the disk.
Result open_stream(DefinitionFile& definitions, Descriptor& file, bool regular)
{
    Error error;
    definitions.stream = stream_for_writing(file.get(), error);
    if (!definitions.stream)
        return failed_result(definitions.verb, error);
    file.release();
    definitions.to_disk = regular;
    return begun;
}

// Creates a file beside the one to make or replace, under a name that no
// file has, to take its place at the end; with `replaced`, the entry of the
// old file, it gets that file's owner, group and rights. Where the directory or
// the rights refuse it, the reason goes to the look, to decide again.
Result start_temporary(DefinitionFile& definitions, Place& place, int replaced)
{
    Creation creation = Creation::not_made;
    Error reason;
    Descriptor file;
    PendingFile& made = definitions.new_file;
    char name[resolved_name_size];
    for (int attempt = 0; attempt < most_name_attempts; ++attempt) {
        if (!name_temporary(place.entry_name, name, attempt, reason))
            return failed_result(definitions.verb, reason);
        file.reset(create_temporary(place.directory.get(), name, replaced, made.file, creation,
                                    reason));
        if (creation != Creation::name_taken)
            break;
    }
    switch (creation) {
    case Creation::created:
        place.directory.release();  // the new file's now
        std::strcpy(made.target, place.entry_name);
        made.replacing = replaced >= 0;
        made.replaced = place.look.file.id;
        return open_stream(definitions, file, true);
    case Creation::not_made:
        place.look.temporary_refused = reason;
        break;
    case Creation::rights_refused:
        place.look.rights_refused = reason;
        break;
    case Creation::name_taken:
    case Creation::failed:
        return failed_result(definitions.verb, reason);
    }
    return decide_again;
}

// A new file made at its name, as a redirection makes it, where the directory
// takes new files but lets none be renamed or removed.
Result make_at_name(DefinitionFile& definitions, Place& place)
{
    Error error;
    Descriptor file(create_at_name(place.directory.get(), place.entry_name, error));
    if (file.get() < 0)
        return error.meaning == EEXIST ? look_again : failed_result(definitions.verb, error);
    Result result = open_stream(definitions, file, true);
    if (result.outcome == Result::begun)
        definitions.made_in = place.directory.release();
    return result;
}

// The file found, opened through what the look found rather than by the
// name again, and emptied as a redirection empties it: from here on it
// holds a prefix of the result. The listing has been read already, so a
// listing that cannot be read leaves it as it was. The file written is the
// one that the name leads to as writing starts; where the name changed
// meanwhile, the run looks again.
Result write_in_place(DefinitionFile& definitions, const char* name, Place& place)
{
    Error reason;
    Descriptor file(
        open_in_place(place.found.get(), place.directory.get(), place.entry_name, reason));
    FileFacts facts;
    bool opened = file.get() >= 0 && file_status(file.get(), facts, reason);
    Error error;
    bool still_there = name_leads_to(name, place.look.file, error);
    // An entry that became a link meanwhile is not opened through it.
    bool became_a_link = !opened && reason.meaning == ELOOP;
    if ((!still_there && changed(error)) || (opened && !same_file(facts, place.look.file)) ||
        became_a_link)
        return look_again;
    if (!opened || !still_there)
        return failed_result(definitions.verb, opened ? error : reason);
    if (facts.regular && !truncate_here(file.get(), error))
        return failed_result("cannot write", error);
    return open_stream(definitions, file, facts.regular);
}

// Whether the directories that two descriptors hold are the same one.
bool same_directory(int a, int b)
{
    FileFacts facts_a, facts_b;
    return status_of(a, facts_a) && status_of(b, facts_b) && same_file(facts_a, facts_b);
}

// Whether the name leads to the entry in the directory where the new file
// waits, as it most often still does: a walk that follows links only where
// a new file may be made through them tells it cheaply.
bool leads_to_the_same_entry(const char* name, const PendingFile& new_file)
{
    char entry_name[resolved_name_size];
    int directory = -1;
    int entry = -1;
    Error ignored;
    if (!locate(name, -1, directory, entry_name, sizeof entry_name, entry, ignored))
        return false;
    Descriptor owned_directory(directory), owned_entry(entry);
    return std::strcmp(entry_name, new_file.target) == 0 &&
           same_directory(directory, new_file.file.directory);
}

// Where the new file is to take its place, `target` in the directory opened at
// the start: where the name, resolved afresh, leads into that directory, the
// entry it leads to, if that is the file replaced, none yet, or another file
// that a look would have this run replace whole (whose rights the new file
// then takes), by the same look and decision as at the start; where it leads
// out of that directory, which was renamed or swapped meanwhile, the entry
// found at the start. Fails where the name leads elsewhere, with no `error`,
// or cannot be resolved, with `error` saying why.
bool find_target(const char* name, const PendingFile& new_file, const FileIdentity& listing,
                 char* target, Error& error)
{
    std::strcpy(target, new_file.target);
    error = no_error;
    if (leads_to_the_same_entry(name, new_file))
        return true;
    Place now;
    look_at(name, listing, now);
    const Look& look = now.look;
    bool found = look.target == Look::Target::file;
    if (look.target == Look::Target::unreachable && look.error.meaning != ENOENT)
        error = look.error;
    if (error.meaning != 0 || look.through_magic_link)
        return false;
    if (look.locate_error.meaning != 0) {
        if (look.locate_error.meaning != ENOENT)
            error = look.locate_error;
        return error.meaning == 0;
    }
    if (!same_directory(new_file.file.directory, now.directory.get()) ||
        std::strcmp(now.entry_name, new_file.target) == 0)
        return true;
    std::strcpy(target, now.entry_name);
    if (!found)
        return true;
    if (look.moved)
        return false;
    if (new_file.replacing && look.file.id == new_file.replaced)
        return true;
    Decision decision = decide(look);
    if (decision.plan != Plan::replace) {
        if (decision.plan == Plan::refuse && !decision.own_reason)
            error = decision.error;
        return false;
    }
    return give_rights_again(new_file.file, now.entry.get(), error);
}

// Once a new entry holds the definitions, it is forced to disk; where that
// fails, the result is in place but a power cut may yet take it.
Failure entries_on_disk(int directory)
{
    Error error;
    if (force_entries_to_disk(directory, error))
        return success;
    return {"cannot sync", error, nullptr, nullptr, true};
}

// Renames the new file over the entry that the name leads to, where it still
// leads into the new file's directory (on Windows the place is the file's
// whole final path, found once), and forces the rename to disk.
Failure commit(PendingFile& new_file, const char* name, DefinitionFile& definitions)
{
    const char* verb = definitions.verb;
    char target[resolved_name_size];
    std::strcpy(target, new_file.target);
    Error error;
    TemporaryFile& file = new_file.file;
    if (file.directory >= 0 && !find_target(name, new_file, definitions.listing, target, error))
        return {verb, error,
                error.meaning == 0        ? "it led elsewhere while symdef wrote it"
                : error.meaning == EAGAIN ? kept_changing
                                          : nullptr};
    char* kept = definitions.old_file_kept;
    if (!move_into_place(file, target, kept, error))
        return {verb, error, nullptr, kept[0] != '\0' ? kept : nullptr};
    return entries_on_disk(file.directory);
}

// Removes the new file where it was not committed, and lets its directory go.
void roll_back(PendingFile& new_file)
{
    TemporaryFile& file = new_file.file;
    if (file.pending)
        remove_temporary(file);
    if (file.directory >= 0)
        close_file(file.directory);
    file.directory = -1;
}

// A flush or close of the definitions' stream that just failed, errno
// cleared before it; one that set no errno wrote short, as on a full disk.
Failure write_failed()
{
    return {"cannot write", write_failure_reason(errno != 0 ? errno : ENOSPC), nullptr};
}

// Carries out what the look decides.
Result carry_out(DefinitionFile& definitions, const char* name, Place& place)
{
    Decision decision = decide(place.look);
    switch (decision.plan) {
    case Plan::make:
        return start_temporary(definitions, place, -1);
    case Plan::make_at_name:
        return make_at_name(definitions, place);
    case Plan::replace:
        return start_temporary(definitions, place, place.entry.get());
    case Plan::in_place:
        return write_in_place(definitions, name, place);
    case Plan::look_again:
        return look_again;
    case Plan::refuse:
        break;
    }
    return {Result::failed, {definitions.verb, decision.error, decision.own_reason}};
}

}  // namespace

Error read_failure_reason(int error)
{
    return error == 0 ? no_error : stream_error(error, false);
}

Error write_failure_reason(int error)
{
    return error == 0 ? no_error : stream_error(error, true);
}

Failure prepare_run(const char*& stand_in)
{
    Error error;
    if (guard_run(stand_in, error))
        return success;
    return {"cannot open", error, nullptr};
}

std::FILE* open_listing(const char* name, Error& error)
{
    return open_for_reading(name, error);
}

bool file_exists(const char* name)
{
    return exists(name);
}

bool base_name_as_typed(const char* base_name)
{
    return argument_as_typed(1, base_name);
}

bool names_no_file(Error error)
{
    int meaning = error.meaning;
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
    if (failure.old_file_kept)
        print_message("symdef: the old definitions are kept in '%s'\n", failure.old_file_kept);
    if (failure.in_place_not_on_disk)
        print_message("symdef: '%s' holds the new definitions, but a power cut may yet take "
                      "them\n", file_name);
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
    definitions = {nullptr, {{false, -1, {}, nullptr, nullptr, false}, {}, false, {}}, {}, {},
                   "cannot create", false, -1};
    FileFacts listing_facts;
    if (status_of(fileno(listing), listing_facts))
        definitions.listing = listing_facts.id;
    for (int looks = 0; looks < most_looks; ++looks) {
        Place place;
        look_at(name, definitions.listing, place);
        definitions.verb = failure_verb(place.look);
        // An act that learns why no temporary file can be made decides
        // again, once: knowing why, the decision never makes one.
        Result result = carry_out(definitions, name, place);
        if (result.outcome == Result::decide_again)
            result = carry_out(definitions, name, place);
        switch (result.outcome) {
        case Result::begun:
            return success;
        case Result::failed:
            abandon_definitions(definitions);
            return result.failure;
        case Result::look_again:
        case Result::decide_again:
            break;
        }
    }
    return {definitions.verb, no_error, kept_changing};
}

Failure commit_definitions(DefinitionFile& definitions, const char* name, Error write_error)
{
    Failure failure = success;
    errno = 0;
    Error error;
    if (write_error.meaning != 0)
        failure = {"cannot write", write_error, nullptr};
    else if (std::fflush(definitions.stream) != 0)
        failure = write_failed();
    else if (definitions.to_disk && !force_to_disk(fileno(definitions.stream), error))
        failure = {"cannot write", error, nullptr};
    if (!failure.what) {
        errno = 0;
        int closed = std::fclose(definitions.stream);
        definitions.stream = nullptr;
        if (closed != 0)
            failure = write_failed();
    }
    if (!failure.what && definitions.new_file.file.pending)
        failure = commit(definitions.new_file, name, definitions);
    else if (!failure.what && definitions.made_in >= 0)
        failure = entries_on_disk(definitions.made_in);
    abandon_definitions(definitions);
    return failure;
}

// Written in place, the file keeps what reached it, a prefix of the result.
void abandon_definitions(DefinitionFile& definitions)
{
    if (definitions.stream)
        std::fclose(definitions.stream);
    definitions.stream = nullptr;
    if (definitions.made_in >= 0)
        close_file(definitions.made_in);
    definitions.made_in = -1;
    roll_back(definitions.new_file);
}
