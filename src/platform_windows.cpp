// The primitives of platform.h on Windows.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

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

// Opens the file as CreateFileA does, but as a descriptor; sharing every
// access, so that another run may replace the file meanwhile. The last error
// stays as CreateFileA left it.
int open_shared(const char* name, DWORD access, DWORD disposition, DWORD flags)
{
    HANDLE handle = CreateFileA(name, access, share_all, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    DWORD opened = GetLastError();
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    SetLastError(opened);
    return fd;
}

bool is_dangling_link(const char* name)
{
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Devices and pipes have no file information; they count as no regular file.
bool describe_handle(HANDLE handle, FileFacts& facts)
{
    BY_HANDLE_FILE_INFORMATION information{};
    bool on_disk = GetFileType(handle) == FILE_TYPE_DISK &&
                   GetFileInformationByHandle(handle, &information);
    facts.device = information.dwVolumeSerialNumber;
    facts.index = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
    facts.regular = on_disk && !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    facts.links = on_disk ? information.nNumberOfLinks : 1;
    return true;
}

// The full name of the open file, which symbolic links and junctions lead
// to, in the code page of the narrow calls (UTF-8 under the manifest); left
// as it is where that cannot be had.
bool final_name(HANDLE handle, char* name, std::size_t size)
{
    wchar_t wide[4096];
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return true;
    DWORD wide_size = GetFinalPathNameByHandleW(handle, wide, 4096, FILE_NAME_NORMALIZED);
    if (wide_size == 0 || wide_size >= 4096)
        return true;
    // A name that an ANSI code page cannot hold must not turn into another.
    bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    char resolved[4096];
    if (WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, resolved,
                            sizeof resolved, nullptr, utf8 ? nullptr : &lossy) > 0 &&
        !lossy && std::strlen(resolved) < size)
        std::strcpy(name, resolved);
    return true;
}

// Whether another program holds the file, which it may soon let go.
bool is_held(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Tries the move again a while when another program holds the file.
bool moved_after_retries(const char* temporary, const char* target, bool replacing)
{
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < most_rename_attempts; ++attempt) {
        if (attempt > 0)
            Sleep(rename_pause_ms);
        EnterCriticalSection(&temporary_lock);
        // ReplaceFile keeps the replaced file's ACL, attributes and creation
        // time. Where it cannot serve (it removed the old file but could not
        // rename the new one; Wine's refuses names past MAX_PATH), the move
        // still replaces the file whole.
        bool moved = replacing && ReplaceFileA(target, temporary, nullptr,
                                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        error = moved || !replacing ? ERROR_SUCCESS : GetLastError();
        if (!moved && !is_held(error)) {
            moved = MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING);
            error = moved ? ERROR_SUCCESS : GetLastError();
        }
        if (moved)
            pending_temporary = nullptr;
        LeaveCriticalSection(&temporary_lock);
        if (moved)
            return true;
        if (!is_held(error))
            break;
    }
    errno = errno_of(error);
    return false;
}

}  // namespace

const bool windows_conventions = true;

bool guard_run()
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
void write_message(const char* text)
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

bool exists(const char* name)
{
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

int find_existing(const char* name)
{
    return open_for_writing(name);
}

// find_existing opened the file for writing, which checked the right to.
bool may_write(int)
{
    return true;
}

int open_for_writing(const char* name)
{
    return open_shared(name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

// The located name is the file's final path: no link is followed there.
int open_entry(int, const char* name)
{
    return open_shared(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
}

bool describe(int fd, FileFacts& facts)
{
    return describe_handle(handle_of(fd), facts);
}

// The full name of the open file, which symbolic links and junctions lead
// to; for a file that does not exist yet, of a stand-in that a dangling link
// creates and that goes as it is closed. Where the name cannot be had, the
// name as given.
bool locate(const char* name, int fd, int& folder, char* located, std::size_t size)
{
    folder = -1;
    if (std::strlen(name) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(located, name);
    if (fd >= 0)
        return final_name(handle_of(fd), located, size);
    if (!is_dangling_link(name))
        return true;
    HANDLE stand_in = CreateFileA(name, GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (stand_in == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return false;
    }
    bool found = final_name(stand_in, located, size);
    CloseHandle(stand_in);
    return found;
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

std::uint64_t temporary_name_seed(int attempt)
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) ^
           static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 ^
           static_cast<std::uint64_t>(attempt) << 52;
}

// The folder's inherited ACL applies until ReplaceFile gives the file the
// replaced file's own.
int create_temporary(int, const char* name, int)
{
    EnterCriticalSection(&temporary_lock);
    int fd = open_shared(name, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    int reason = errno;
    if (fd >= 0)
        pending_temporary = name;
    LeaveCriticalSection(&temporary_lock);
    errno = reason;
    return fd;
}

bool move_into_place(int, const char* temporary, const char* target, bool replacing)
{
    return moved_after_retries(temporary, target, replacing);
}

void remove_temporary(int, const char* name)
{
    EnterCriticalSection(&temporary_lock);
    DeleteFileA(name);
    pending_temporary = nullptr;
    LeaveCriticalSection(&temporary_lock);
}

bool empty_file(int fd)
{
    return _chsize_s(fd, 0) == 0;
}

void close_file(int fd)
{
    _close(fd);
}
