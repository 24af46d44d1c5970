// symdef BASE: reads the listing BASE.lst and writes BASE.noi, one line
// "DEF name value" (CR LF) for every symbol line of the listing.
#include "convert_listing.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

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

#ifdef _WIN32
bool same_file(int fd_a, int fd_b)
{
    BY_HANDLE_FILE_INFORMATION a, b;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_a)), &a) ||
        !GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_b)), &b))
        return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

int open_for_writing(const char* name)
{
    return _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool empty_regular_file(int fd)
{
    struct _stat64 status;
    if (_fstat64(fd, &status) != 0)
        return false;
    return (status.st_mode & _S_IFMT) != _S_IFREG || _chsize_s(fd, 0) == 0;
}
#else
bool same_file(int fd_a, int fd_b)
{
    struct stat a, b;
    if (fstat(fd_a, &a) != 0 || fstat(fd_b, &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_for_writing(const char* name)
{
    return open(name, O_WRONLY | O_CREAT, 0666);
}

bool empty_regular_file(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    return !S_ISREG(status.st_mode) || ftruncate(fd, 0) == 0;
}
#endif

// The file is emptied only after it is known not to be the listing under
// another name (a link), which emptying would destroy.
std::FILE* create_definitions(const char* name, std::FILE* listing)
{
    int fd = open_for_writing(name);
    if (fd < 0) {
        report("cannot create", name);
        return nullptr;
    }
    if (same_file(fileno(listing), fd)) {
        std::fprintf(stderr, "symdef: cannot write '%s': it is the listing itself\n", name);
        close(fd);
        return nullptr;
    }
    if (!empty_regular_file(fd)) {
        report("cannot empty", name);
        close(fd);
        return nullptr;
    }
    std::FILE* definitions = fdopen(fd, "wb");
    if (!definitions) {
        report("cannot create", name);
        close(fd);
    }
    return definitions;
}

// Closes both files, listing first; returns the exit status of the run.
int finish(std::FILE* listing, const char* listing_name, std::FILE* definitions,
           const char* definitions_name)
{
    int status = 0;
    if (std::ferror(definitions))
        status = report("cannot write", definitions_name);
    else if (std::ferror(listing))
        status = report("cannot read", listing_name);
    if (std::fclose(listing) != 0 && status == 0)
        status = report("cannot close", listing_name);
    if (std::fflush(definitions) != 0 && status == 0)
        status = report("cannot write", definitions_name);
    if (std::fclose(definitions) != 0 && status == 0)
        status = report("cannot close", definitions_name);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef SIGXFSZ
    // Past a file size limit a write then fails and is reported, rather
    // than the signal ending the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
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
    std::FILE* listing = std::fopen(listing_name, "rb");
    if (!listing)
        return report("cannot open", listing_name);

    char definitions_name[name_buffer_size];
    make_file_name(definitions_name, base_name, ".noi");
    std::FILE* definitions = create_definitions(definitions_name, listing);
    if (!definitions) {
        std::fclose(listing);
        return 1;
    }

    convert_listing(listing, definitions);
    return finish(listing, listing_name, definitions, definitions_name);
}
