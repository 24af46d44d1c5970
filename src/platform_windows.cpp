// The primitives of platform.h on Windows.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <aclapi.h>

namespace {

// A file that another program holds open (a reader, a virus scanner)
// cannot be replaced until it lets go: the rename is tried again a while.
constexpr int most_rename_attempts = 40;
constexpr DWORD rename_pause_ms = 25;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows's own error codes travel in errno above every C runtime number.
constexpr int windows_error_base = 0x10000;

// Guards the temporary file between the run and the console control handler,
// which runs in a thread of its own. While it is written, a handle of it,
// opened with DELETE, removes it even from a folder that lets files be made
// but not deleted (there, only the handle that made a file may remove it).
// ReplaceFile opens the file without sharing it, so the handle is closed
// before the move; from then on only the name is left to remove it by.
CRITICAL_SECTION temporary_lock;
HANDLE pending_handle = nullptr;
const char* pending_name = nullptr;

// Marks the file to go when its last handle is closed.
void delete_on_close(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// Ctrl-C, Ctrl-Break or a closing console: the temporary file goes as the
// process ends and closes its handles, and the lock is kept so that no
// rename can follow, until the program ends with the status that tells of
// the interrupt.
BOOL WINAPI remove_temporary_on_interrupt(DWORD)
{
    EnterCriticalSection(&temporary_lock);
    if (pending_handle)
        delete_on_close(pending_handle);
    else if (pending_name)
        DeleteFileA(pending_name);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

int windows_error(DWORD code)
{
    return windows_error_base + static_cast<int>(code);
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

// The descriptor of a handle, or -1 with the handle closed.
int descriptor_of(HANDLE handle)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd;
}

// Opens the file as CreateFileA does, but as a descriptor; sharing every
// access, so that another run may replace the file meanwhile.
int open_shared(const char* name, DWORD access, DWORD disposition, DWORD flags)
{
    HANDLE handle = CreateFileA(name, access, share_all, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = windows_error(GetLastError());
        return -1;
    }
    return descriptor_of(handle);
}

bool is_dangling_link(const char* name)
{
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A 64-bit hash (FNV-1a) of the file's final path, letter case folded: where
// a share numbers no files, its path is all that tells one file from another.
std::uint64_t path_identity(HANDLE handle)
{
    wchar_t path[4096];
    DWORD size = GetFinalPathNameByHandleW(handle, path, 4096, FILE_NAME_NORMALIZED);
    if (size == 0 || size >= 4096)
        return 0;
    CharUpperBuffW(path, size);
    std::uint64_t hash = 14695981039346656037ull;
    for (DWORD i = 0; i < size; ++i)
        hash = (hash ^ path[i]) * 1099511628211ull;
    return hash;
}

// Which file it is: the 128-bit id where the volume gives one (Windows 8 and
// later, ReFS included), else the 64-bit file index. Some network and virtual
// machine shares give every file the index 0; there the final path decides.
void identify(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information, FileFacts& facts)
{
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        std::uint64_t halves[2];
        static_assert(sizeof halves == sizeof id.FileId.Identifier, "a file id is 128 bits");
        std::memcpy(halves, id.FileId.Identifier, sizeof halves);
        facts.device = id.VolumeSerialNumber;
        facts.index = halves[0];
        facts.index_high = halves[1];
    } else {
        facts.device = information.dwVolumeSerialNumber;
        facts.index = std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow;
        facts.index_high = 0;
    }
    if (facts.index == 0 && facts.index_high == 0)
        facts.index_high = path_identity(handle);
}

// Devices and pipes have no file information; they count as no regular file.
bool describe_handle(HANDLE handle, FileFacts& facts)
{
    BY_HANDLE_FILE_INFORMATION information{};
    bool on_disk = GetFileType(handle) == FILE_TYPE_DISK &&
                   GetFileInformationByHandle(handle, &information);
    facts = {0, 0, 0, false, 1};
    if (on_disk)
        identify(handle, information, facts);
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

// ReplaceFile failed half way: the old file is gone (or renamed away), and
// the new one still has its temporary name.
bool lost_the_target(DWORD error)
{
    return error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// One try. ReplaceFile keeps the replaced file's ACL, attributes and
// creation time. Where it cannot serve (it lost the old file half way, or
// Wine's refuses names past MAX_PATH), the move still puts the result in
// place, and the file keeps the old DACL it was created with.
DWORD try_to_move(const char* temporary, const char* target, bool replacing, bool& target_lost)
{
    DWORD error = ERROR_SUCCESS;
    if (replacing && !target_lost &&
        !ReplaceFileA(target, temporary, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        error = GetLastError();
        target_lost = lost_the_target(error);
        if (is_held(error))
            return error;
    }
    if ((!replacing || error != ERROR_SUCCESS) &&
        !MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING))
        return GetLastError();
    return ERROR_SUCCESS;
}

// Tries the move again a while when another program holds the file.
bool moved_after_retries(const char* temporary, const char* target, bool replacing,
                         bool& target_lost)
{
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < most_rename_attempts; ++attempt) {
        if (attempt > 0)
            Sleep(rename_pause_ms);
        EnterCriticalSection(&temporary_lock);
        if (pending_handle)
            CloseHandle(pending_handle);
        pending_handle = nullptr;
        error = try_to_move(temporary, target, replacing, target_lost);
        if (error == ERROR_SUCCESS)
            pending_name = nullptr;
        LeaveCriticalSection(&temporary_lock);
        if (error == ERROR_SUCCESS) {
            target_lost = false;
            return true;
        }
        if (!is_held(error))
            break;
    }
    errno = windows_error(error);
    return false;
}

// A descriptor that gives no one more than the DACL of the file `replaced`
// gives, protected from what the folder would have the file inherit. The
// memory that `old` points to afterwards is LocalFree's.
bool no_more_open_than(int replaced, SECURITY_DESCRIPTOR& descriptor, PSECURITY_DESCRIPTOR& old)
{
    PACL dacl = nullptr;
    DWORD error = GetSecurityInfo(handle_of(replaced), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &old);
    if (error != ERROR_SUCCESS) {
        errno = windows_error(error);
        return false;
    }
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        errno = windows_error(GetLastError());
        return false;
    }
    return true;
}

}  // namespace

const bool windows_conventions = true;

int error_meaning(int error)
{
    return error >= windows_error_base ? errno_of(static_cast<DWORD>(error - windows_error_base))
                                       : error;
}

// In the language of the system's messages, in the ANSI code page, as the
// program's names are; the line end and the full stop are dropped.
void error_text(int error, char* text, std::size_t size)
{
    if (error < windows_error_base) {
        std::snprintf(text, size, "%s", std::strerror(error));
        return;
    }
    DWORD code = static_cast<DWORD>(error - windows_error_base);
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, static_cast<DWORD>(size), nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        --length;
    if (length == 0)
        std::snprintf(text, size, "Windows error %lu", static_cast<unsigned long>(code));
    else
        text[length] = '\0';
}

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

// A console shows UTF-16 as it is. The names came in the ANSI code page
// (UTF-8 where the manifest's code page is honoured, Windows 10 1903 and
// later), and so did the system's texts: decoded from it, they show as typed,
// whatever the console's own code page. Elsewhere the bytes stay as they came.
void write_message(const char* text)
{
    HANDLE handle = handle_of(_fileno(stderr));
    DWORD mode;
    if (GetConsoleMode(handle, &mode)) {
        wchar_t wide[message_size];
        int size = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, message_size);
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

int find_existing(const char* name, bool& through_magic_link)
{
    through_magic_link = false;
    return open_shared(name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

bool is_mount_point(int)
{
    return false;
}

// find_existing opened the file for writing, which checked the right to.
bool may_write(int)
{
    return true;
}

// As cmd's redirection opens the file, but without emptying it.
int open_in_place(const char* name)
{
    return open_shared(name, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

// The located name is the file's final path: no link is followed there.
// READ_CONTROL, for its DACL.
int open_entry(int, const char* name)
{
    return open_shared(name, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
}

bool describe(int fd, FileFacts& facts)
{
    return describe_handle(handle_of(fd), facts);
}

// The full name of the open file, which symbolic links and junctions lead
// to; where it cannot be had, the name as given.
bool locate_found(const char* name, int fd, int& folder, char* located, std::size_t size)
{
    folder = -1;
    if (std::strlen(name) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(located, name);
    return final_name(handle_of(fd), located, size);
}

// For a dangling link, the full name of a stand-in that it creates and that
// goes as it is closed.
bool locate_new(const char* name, int& folder, char* located, std::size_t size)
{
    folder = -1;
    if (std::strlen(name) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(located, name);
    if (!is_dangling_link(name))
        return true;
    HANDLE stand_in = CreateFileA(name, GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (stand_in == INVALID_HANDLE_VALUE) {
        errno = windows_error(GetLastError());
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

// A file that replaces another is created with that file's DACL, and only
// it, until ReplaceFile gives it the old file's whole security at the end; a
// new file gets what the folder gives, as one made by cmd's redirection.
int create_temporary(int, const char* name, int replaced, Creation& creation)
{
    creation = Creation::failed;
    SECURITY_DESCRIPTOR descriptor;
    PSECURITY_DESCRIPTOR old = nullptr;
    SECURITY_ATTRIBUTES security{static_cast<DWORD>(sizeof security), &descriptor, FALSE};
    if (replaced >= 0 && !no_more_open_than(replaced, descriptor, old)) {
        LocalFree(old);
        creation = Creation::rights_refused;
        return -1;
    }
    EnterCriticalSection(&temporary_lock);
    HANDLE handle = CreateFileA(name, GENERIC_WRITE | DELETE, share_all,
                                replaced >= 0 ? &security : nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    int reason = windows_error(error);
    LocalFree(old);
    if (handle == INVALID_HANDLE_VALUE)
        creation = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                       ? Creation::name_taken
                       : Creation::folder_refuses;
    int fd = -1;
    HANDLE process = GetCurrentProcess();
    if (handle != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(process, handle, process, &pending_handle, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        reason = windows_error(GetLastError());
        delete_on_close(handle);
        CloseHandle(handle);
        pending_handle = nullptr;
    } else if (handle != INVALID_HANDLE_VALUE && (fd = descriptor_of(handle)) < 0) {
        reason = errno;
        delete_on_close(pending_handle);
        CloseHandle(pending_handle);
        pending_handle = nullptr;
    }
    if (fd >= 0) {
        pending_name = name;
        creation = Creation::made;
    }
    LeaveCriticalSection(&temporary_lock);
    errno = reason;
    return fd;
}

bool move_into_place(int, const char* temporary, const char* target, bool replacing,
                     bool& target_lost)
{
    return moved_after_retries(temporary, target, replacing, target_lost);
}

// Through the handle that made it, which may remove it where no name may;
// after a failed move, by its name.
void remove_temporary(int, const char* name)
{
    EnterCriticalSection(&temporary_lock);
    if (pending_handle) {
        delete_on_close(pending_handle);
        CloseHandle(pending_handle);
    } else {
        DeleteFileA(name);
    }
    pending_handle = nullptr;
    pending_name = nullptr;
    LeaveCriticalSection(&temporary_lock);
}

bool cut_here(int fd)
{
    __int64 here = _lseeki64(fd, 0, SEEK_CUR);
    return here >= 0 && _chsize_s(fd, here) == 0;
}

void close_file(int fd)
{
    _close(fd);
}
