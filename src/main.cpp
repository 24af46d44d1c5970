// symdef BASE: reads the listing BASE.lst and writes BASE.noi, one line
// "DEF name value" (CR LF) for every symbol line of the listing.
#include "convert_listing.h"

#include "files.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t name_buffer_size = 256;
constexpr std::size_t extension_size = 4;  // ".lst" or ".noi"
constexpr std::size_t longest_base_name = name_buffer_size - 1 - extension_size;
constexpr std::size_t message_size = 1024;

const char usage_text[] =
    "usage: symdef BASE\n"
    "Reads the listing BASE.lst and writes BASE.noi: one line \"DEF name value\"\n"
    "for every listing line whose second word is CODE, DATA, BIT or NUMBER.\n"
    "symdef " SYMDEF_VERSION "\n";

// Writes one message to standard error; returns the exit status of a failed file.
int complain(const char* format, ...)
{
    char message[message_size];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    print_message(message);
    return 1;
}

// Reports the failure that errno describes.
int report(const char* what, const char* file_name)
{
    return complain("symdef: %s '%s': %s\n", what, file_name, std::strerror(errno));
}

void make_file_name(char* name, const char* base_name, const char* extension)
{
    std::size_t base_size = std::strlen(base_name);
    std::memcpy(name, base_name, base_size);
    std::memcpy(name + base_size, extension, extension_size + 1);
}

// Finds the definition file, refuses it if it is the listing under another
// name (emptying it would destroy the listing), and opens it for writing.
int open_definitions(const char* name, std::FILE* listing, DefinitionFile& definitions)
{
    bool found = find_definitions(name, definitions);
    if (found && is_listing(definitions, listing)) {
        abandon_definitions(definitions);
        return complain("symdef: cannot write '%s': it is the listing itself\n", name);
    }
    if (found && start_definitions(definitions))
        return 0;
    int status = report("cannot create", name);
    abandon_definitions(definitions);
    return status;
}

// Closes the listing, then puts the definitions in place unless something
// failed; returns the exit status of the run.
int finish(std::FILE* listing, const char* listing_name, DefinitionFile& definitions,
           const char* definitions_name)
{
    int status = 0;
    if (std::ferror(definitions.stream))
        status = report("cannot write", definitions_name);
    else if (std::ferror(listing))
        status = report("cannot read", listing_name);
    if (std::fclose(listing) != 0 && status == 0)
        status = report("cannot close", listing_name);
    if (status != 0) {
        abandon_definitions(definitions);
        return status;
    }
    if (const char* failure = commit_definitions(definitions))
        return report(failure, definitions_name);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!prepare_run())
        return 1;
    if (argc < 2) {
        print_message(usage_text);
        return 2;
    }
    const char* base_name = argv[1];
    std::size_t base_size = std::strlen(base_name);
    if (base_size > longest_base_name) {
        complain("symdef: base name too long: %lu bytes, at most %lu\n",
                 static_cast<unsigned long>(base_size), static_cast<unsigned long>(longest_base_name));
        return 2;
    }

    char listing_name[name_buffer_size];
    make_file_name(listing_name, base_name, ".lst");
    std::FILE* listing = open_listing(listing_name);
    if (!listing)
        return report("cannot open", listing_name);

    char definitions_name[name_buffer_size];
    make_file_name(definitions_name, base_name, ".noi");
    DefinitionFile definitions;
    if (int status = open_definitions(definitions_name, listing, definitions)) {
        std::fclose(listing);
        return status;
    }

    convert_listing(listing, definitions.stream);
    return finish(listing, listing_name, definitions, definitions_name);
}
