// The file operations of files.h on Windows.
#include "files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

constexpr int message_size = 1024;
// A file that another program holds open (a reader, a virus scanner)
// cannot be replaced until it lets go: the rename is tried again a while.
constexpr int most_rename_attempts = 40;
constexpr DWORD rename_pause_ms = 25;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Guards the temporary file's name between the run and the console control
// handler, which runs in a thread of its own.
CRITICAL_SECTION temporary_lock;
const char* pending_temporary = nullptr;

// Ctrl-C, Ctrl-Break or a closing console: the temporary file is deleted
// (it was opened with FILE_SHARE_DELETE, so it goes with the last handle),
// and the lock is kept so that no rename can follow, until the program ends
// with the status that tells of the interrupt.
BOOL WINAPI remove_temporary_on_interrupt(DWORD)
{
    EnterCriticalSection(&temporary_lock);
    if (pending_temporary)
        DeleteFileA(pending_temporary);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    default:
        return EIO;
    }
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_closed(int fd)
{
    intptr_t handle = _get_osfhandle(fd);
    return handle == -1 || handle == -2;
}

// A file on disk, not a device such as NUL or CON.
bool is_disk_file(int fd, BY_HANDLE_FILE_INFORMATION& information)
{
    return GetFileType(handle_of(fd)) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle_of(fd), &information);
}

// The full name of the open file, which symbolic links and junctions lead to,
// in the code page of the narrow calls (UTF-8 under the manifest). Where it
// cannot be had, the name as given is replaced.
void resolve_links(DefinitionFile& file)
{
    BY_HANDLE_FILE_INFORMATION information;
    wchar_t wide[resolved_name_size];
    if (!is_disk_file(file.descriptor, information))
        return;
    DWORD size = GetFinalPathNameByHandleW(handle_of(file.descriptor), wide, resolved_name_size,
                                           FILE_NAME_NORMALIZED);
    if (size == 0 || size >= resolved_name_size)
        return;
    // A name that an ANSI code page cannot hold must not turn into another.
    bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    char resolved[resolved_name_size];
    if (WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, resolved,
                            resolved_name_size, nullptr, utf8 ? nullptr : &lossy) > 0 &&
        !lossy)
        std::strcpy(file.target, resolved);
}

// Opens the file as CreateFileA does, but as a descriptor; sharing every
// access, so that another run may replace the file meanwhile.
int open_shared(const char* name, DWORD disposition)
{
    HANDLE handle = CreateFileA(name, GENERIC_WRITE, share_all, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd;
}

}  // namespace

bool prepare_run()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (!is_closed(fd))
            continue;
        int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened < 0 || (opened != fd && _dup2(opened, fd) != 0))
            return false;
        if (opened != fd)
            _close(opened);
    }
    InitializeCriticalSection(&temporary_lock);
    SetConsoleCtrlHandler(remove_temporary_on_interrupt, TRUE);
    return true;
}

// A console shows UTF-16 as it is; the UTF-8 of this program's names would
// show through the console's own code page. Elsewhere the text stays UTF-8.
void print_message(const char* text)
{
    HANDLE handle = handle_of(_fileno(stderr));
    DWORD mode;
    if (GetConsoleMode(handle, &mode)) {
        wchar_t wide[message_size];
        int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, message_size);
        DWORD written;
        if (size > 1 && WriteConsoleW(handle, wide, static_cast<DWORD>(size - 1), &written, nullptr))
            return;
    }
    std::fputs(text, stderr);
}

std::FILE* open_listing(const char* name)
{
    return std::fopen(name, "rb");
}

bool find_definitions(const char* name, DefinitionFile& file)
{
    file.temporary[0] = '\0';
    file.stream = nullptr;
    std::strcpy(file.target, name);
    file.descriptor = open_shared(name, OPEN_EXISTING);
    if (file.descriptor < 0)
        return errno == ENOENT;
    resolve_links(file);
    return true;
}

bool is_listing(const DefinitionFile& file, std::FILE* listing)
{
    BY_HANDLE_FILE_INFORMATION a, b;
    return file.descriptor >= 0 && GetFileInformationByHandle(handle_of(file.descriptor), &a) &&
           GetFileInformationByHandle(handle_of(_fileno(listing)), &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool start_definitions(DefinitionFile& file)
{
    BY_HANDLE_FILE_INFORMATION existing{};
    bool exists = file.descriptor >= 0;
    bool on_disk = exists && is_disk_file(file.descriptor, existing);
    if (!exists || (on_disk && existing.nNumberOfLinks == 1)) {
        int fd = create_temporary(file);
        if (fd >= 0) {
            if (exists)
                _close(file.descriptor);
            file.descriptor = fd;
            return open_stream(file);
        }
        if (!exists)
            return false;
    }
    // Written in place: no temporary file can be made beside it, or it has
    // other names, or it is a device.
    if (on_disk && _chsize_s(file.descriptor, 0) != 0)
        return false;
    return open_stream(file);
}

std::size_t directory_size(const char* path)
{
    std::size_t size = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
            size = i + 1;
    }
    return size;
}

unsigned long long temporary_name_seed(int attempt)
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<unsigned long long>(now.QuadPart) ^
           static_cast<unsigned long long>(GetCurrentProcessId()) << 32 ^
           static_cast<unsigned long long>(attempt) << 52;
}

int create_temporary_file(const char* name)
{
    EnterCriticalSection(&temporary_lock);
    int fd = open_shared(name, CREATE_NEW);
    int reason = errno;
    if (fd >= 0)
        pending_temporary = name;
    LeaveCriticalSection(&temporary_lock);
    errno = reason;
    return fd;
}

void close_descriptor(int fd)
{
    _close(fd);
}

void remove_temporary(DefinitionFile& file)
{
    EnterCriticalSection(&temporary_lock);
    DeleteFileA(file.temporary);
    pending_temporary = nullptr;
    LeaveCriticalSection(&temporary_lock);
    file.temporary[0] = '\0';
}

bool rename_temporary(DefinitionFile& file)
{
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < most_rename_attempts; ++attempt) {
        if (attempt > 0)
            Sleep(rename_pause_ms);
        EnterCriticalSection(&temporary_lock);
        bool renamed = MoveFileExA(file.temporary, file.target, MOVEFILE_REPLACE_EXISTING);
        error = renamed ? ERROR_SUCCESS : GetLastError();
        if (renamed)
            pending_temporary = nullptr;
        LeaveCriticalSection(&temporary_lock);
        if (renamed) {
            file.temporary[0] = '\0';
            return true;
        }
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            break;
    }
    errno = errno_of(error);
    return false;
}
