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
    "for every listing line whose second word is CODE, DATA, BIT or NUMBER.\n";

// Reports the failure that errno describes; returns the exit status for it.
int report(const char* what, const char* file_name)
{
    const char* reason = std::strerror(errno);
    std::fprintf(stderr, "symdef: %s '%s': %s\n", what, file_name, reason);
    return 1;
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
    if (!find_definitions(name, definitions))
        return report("cannot create", name);
    if (is_listing(definitions, listing)) {
        std::fprintf(stderr, "symdef: cannot write '%s': it is the listing itself\n", name);
        abandon_definitions(definitions);
        return 1;
    }
    if (!start_definitions(definitions)) {
        int status = report("cannot create", name);
        abandon_definitions(definitions);
        return status;
    }
    return 0;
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
        std::fputs(usage_text, stderr);
        return 2;
    }
    const char* base_name = argv[1];
    std::size_t base_size = std::strlen(base_name);
    if (base_size > longest_base_name) {
        std::fprintf(stderr, "symdef: base name too long: %lu characters, at most %lu\n",
                     static_cast<unsigned long>(base_size),
                     static_cast<unsigned long>(longest_base_name));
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
