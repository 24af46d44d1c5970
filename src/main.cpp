// symdef BASE: reads the listing BASE.lst and writes BASE.noi, one line
// "DEF name value" (CR LF) for every symbol line of the listing.
#include "convert_listing.h"

#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t name_buffer_size = 256;
constexpr std::size_t extension_size = 4;  // ".lst" or ".noi"
constexpr std::size_t longest_base_name = name_buffer_size - 1 - extension_size;

const char usage_text[] =
    "usage: symdef BASE\n"
    "Reads the listing BASE.lst and writes BASE.noi: one line \"DEF name value\"\n"
    "for every listing line whose second word is CODE, DATA, BIT or NUMBER.\n"
    "Exit status: 0 done, 1 a file failed, 2 a usage error.\n"
    "The manual: man symdef (on Windows, symdef.html beside symdef.exe).\n"
    "symdef " SYMDEF_VERSION "\n";
const char version_text[] = "symdef " SYMDEF_VERSION "\n";

// Returns the exit status of a failed file.
int report(const Failure& failure, const char* file_name)
{
    print_failure(failure, file_name);
    return 1;
}

// A listing that is not there may be a newcomer's first mistake: an option,
// or the listing's own name given as the base name.
void hint_at_mistake(const char* base_name, std::size_t base_size)
{
    if (base_name[0] == '-')
        print_message("symdef: there are no options; usage: symdef BASE\n");
    else if (base_size > extension_size &&
             same_file_name(base_name + base_size - extension_size, ".lst") &&
             file_exists(base_name))
        print_message("symdef: to convert '%s', run: symdef %.*s\n", base_name,
                      static_cast<int>(base_size - extension_size), base_name);
}

// Where no listing answers to the base name, it may ask for the usage or the
// version; returns the exit status, or -1 when it asks for neither.
int answer_request(const char* base_name)
{
    const char* text = std::strcmp(base_name, "--version") == 0 ? version_text
                       : asks_for_help(base_name)                ? usage_text
                                                                 : nullptr;
    if (!text)
        return -1;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0)
        return report({"cannot write", errno_error(errno), nullptr}, "standard output");
    return 0;
}

// Reads the listing's first byte and puts it back, so that a listing that
// cannot be read at all leaves the definition file as it was. Returns the
// reason of a read that failed.
Error first_read_error(std::FILE* listing)
{
    int first = std::getc(listing);
    if (first == EOF)
        return std::ferror(listing) ? read_failure_reason(errno) : no_error;
    std::ungetc(first, listing);
    return no_error;
}

void make_file_name(char* name, const char* base_name, const char* extension)
{
    std::size_t base_size = std::strlen(base_name);
    std::memcpy(name, base_name, base_size);
    std::memcpy(name + base_size, extension, extension_size + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* stand_in = "";
    if (Failure failure = prepare_run(stand_in); failure.what)
        return report(failure, stand_in);
    if (argc < 2) {
        print_message("%s", usage_text);
        return 2;
    }
    const char* base_name = argv[1];
    if (!base_name_as_typed(base_name)) {
        print_message("symdef: the base name does not fit the system's code page; name the "
                      "files in its characters, or use Windows 10 version 1903 or later\n");
        return 2;
    }
    std::size_t base_size = std::strlen(base_name);
    if (base_size > longest_base_name) {
        print_message("symdef: base name too long: %lu bytes, at most %lu\n",
                      static_cast<unsigned long>(base_size),
                      static_cast<unsigned long>(longest_base_name));
        return 2;
    }

    char listing_name[name_buffer_size];
    make_file_name(listing_name, base_name, ".lst");
    Error open_error;
    std::FILE* listing = open_listing(listing_name, open_error);
    if (!listing) {
        Failure failure{"cannot open", open_error, nullptr};
        bool missing = names_no_file(open_error);
        if (int status = missing ? answer_request(base_name) : -1; status >= 0)
            return status;
        report(failure, listing_name);
        if (missing)
            hint_at_mistake(base_name, base_size);
        return 1;
    }

    if (Error error = first_read_error(listing); error.meaning != 0) {
        std::fclose(listing);
        return report({"cannot read", error, nullptr}, listing_name);
    }

    char definitions_name[name_buffer_size];
    make_file_name(definitions_name, base_name, ".noi");
    DefinitionFile definitions;
    if (Failure failure = begin_definitions(definitions, definitions_name, listing); failure.what) {
        std::fclose(listing);
        return report(failure, definitions_name);
    }

    ConversionErrors errors = convert_listing(listing, definitions.stream);
    Error read_error = read_failure_reason(errors.read_error);
    Error write_error = write_failure_reason(errors.write_error);
    // Every byte of the listing was read by then: a failure to close it
    // (a network file system's, say) would change nothing.
    std::fclose(listing);
    if (read_error.meaning != 0) {
        abandon_definitions(definitions);
        return report({"cannot read", read_error, nullptr}, listing_name);
    }
    if (Failure failure = commit_definitions(definitions, definitions_name, write_error); failure.what)
        return report(failure, definitions_name);
    return 0;
}
