// The primitives of platform.h on Windows.
#include "platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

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
// The longest path that Windows takes, in UTF-16 units, its NUL included.
constexpr std::size_t wide_path_size = 32768;

// Windows's own error codes travel in errno above every C runtime number.
constexpr int windows_error_base = 0x10000;

// Guards the temporary file between the run and the console control handler,
// which runs in a thread of its own. Until the file is in place, a handle of
// it opened with DELETE is kept: it renames the file into place, or removes
// it, even in a folder that lets files be made but not deleted (there, only
// the handle that made a file may rename or remove it). `pending_inherits`:
// the old file's DACL took part in inheritance, which the new file's, kept
// protected while it is written, does again once in place.
CRITICAL_SECTION temporary_lock;
HANDLE pending_handle = nullptr;
bool pending_inherits = false;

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
    case ERROR_INVALID_NAME:
        return EINVAL;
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

bool starts_with(const wchar_t* text, const wchar_t* start)
{
    return std::wcsncmp(text, start, std::wcslen(start)) == 0;
}

// The name, in the code page of the narrow calls (UTF-8 under the manifest),
// as a whole wide path that MAX_PATH does not limit: \\?\ before a drive's
// path, \\?\UNC\ before a share's. A device's path (\\.\NUL) stays as it is.
bool extended_path(const char* name, wchar_t* path)
{
    wchar_t given[wide_path_size];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, given, wide_path_size) == 0) {
        errno = windows_error(GetLastError());
        return false;
    }
    if (starts_with(given, L"\\\\?\\")) {
        std::wcscpy(path, given);
        return true;
    }
    // Room for the longest start, \\?\UNC\, less the \\ that it replaces.
    constexpr std::size_t room = 6;
    wchar_t* full = path + room;
    DWORD size = GetFullPathNameW(given, wide_path_size - room, full, nullptr);
    if (size == 0 || size >= wide_path_size - room) {
        errno = windows_error(size == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // \\server\share\x becomes \\?\UNC\server\share\x: one \ of the two is kept.
    const wchar_t* start = L"\\\\?\\";
    std::size_t skipped = 0;
    if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) {
        start = L"";
    } else if (starts_with(full, L"\\\\")) {
        start = L"\\\\?\\UNC";
        skipped = 1;
    }
    std::size_t start_size = std::wcslen(start);
    std::memmove(path + start_size, full + skipped, (size - skipped + 1) * sizeof(wchar_t));
    std::memcpy(path, start, start_size * sizeof(wchar_t));
    return true;
}

// CreateFileW on the name's extended path.
HANDLE create_file(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags)
{
    wchar_t path[wide_path_size];
    if (!extended_path(name, path))
        return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileW(path, access, share, security, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        errno = windows_error(GetLastError());
    return handle;
}

// Opens the file as CreateFile does, but as a descriptor; sharing every
// access, so that another run may replace the file meanwhile.
int open_shared(const char* name, DWORD access, DWORD disposition, DWORD flags)
{
    HANDLE handle = create_file(name, access, share_all, nullptr, disposition, flags);
    return handle == INVALID_HANDLE_VALUE ? -1 : descriptor_of(handle);
}

DWORD attributes_of(const char* name)
{
    wchar_t path[wide_path_size];
    return extended_path(name, path) ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
}

bool is_dangling_link(const char* name)
{
    DWORD attributes = attributes_of(name);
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

// The full name of the file found, which symbolic links and junctions lead
// to; for a dangling link, that of a stand-in that it creates and that goes
// as it is closed; otherwise the name as given. The entry is opened with
// READ_CONTROL, for its DACL.
bool locate(const char* name, int found, int& folder, char* located, std::size_t size,
            int& entry)
{
    folder = entry = -1;
    if (std::strlen(name) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(located, name);
    if (found >= 0) {
        if (!final_name(handle_of(found), located, size))
            return false;
    } else if (is_dangling_link(name)) {
        HANDLE stand_in = create_file(name, GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
        if (stand_in == INVALID_HANDLE_VALUE)
            return false;
        bool named = final_name(stand_in, located, size);
        CloseHandle(stand_in);
        if (!named)
            return false;
    }
    entry = open_shared(located, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    return entry >= 0 || error_meaning(errno) == ENOENT;
}

bool guarded_by_sticky_folder(int, int)
{
    return false;
}

bool descriptors_have_names()
{
    return true;
}

// As cmd's redirection opens the file, but without making or emptying it.
int open_in_place(int, int, const char* located)
{
    return open_shared(located, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

bool refuses_renames(int)
{
    return false;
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
// it, and takes its attributes and creation time; a new file gets what the
// folder gives, as one made by cmd's redirection. The handle kept for the
// move has DELETE, and WRITE_DAC and READ_CONTROL for the DACL's
// inheritance, which the creator is granted whatever the DACL says.
int create_temporary(int, const char* name, int replaced, Creation& creation)
{
    creation = Creation::rights_refused;
    SECURITY_DESCRIPTOR descriptor;
    PSECURITY_DESCRIPTOR old = nullptr;
    SECURITY_ATTRIBUTES security{static_cast<DWORD>(sizeof security), &descriptor, FALSE};
    bool inherits = false;
    bool given = replaced < 0 || no_more_open_than(replaced, descriptor, old, inherits);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // An interrupt finds the file made and kept, or not made at all.
    EnterCriticalSection(&temporary_lock);
    if (given) {
        handle = create_file(name, GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL, share_all,
                             replaced >= 0 ? &security : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        creation = handle != INVALID_HANDLE_VALUE ? Creation::made
                   : error_meaning(errno) == EEXIST ? Creation::name_taken
                                                    : Creation::not_made;
    }
    int reason = errno;
    LocalFree(old);
    if (handle != INVALID_HANDLE_VALUE && replaced >= 0 && !take_attributes(replaced, handle)) {
        reason = errno;
        delete_on_close(handle);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        creation = Creation::rights_refused;
    }
    int fd = handle != INVALID_HANDLE_VALUE ? keep_pending(handle, inherits) : -1;
    LeaveCriticalSection(&temporary_lock);
    if (fd < 0 && creation == Creation::made) {
        reason = errno;
        creation = Creation::failed;
    }
    errno = reason;
    return fd;
}

int create_at_name(int, const char* name)
{
    return open_shared(name, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
}

bool move_into_place(int, const char*, const char* target)
{
    return moved_after_retries(target);
}

// Through the handle that made it, which may remove it where no name may.
void remove_temporary(int, const char*)
{
    EnterCriticalSection(&temporary_lock);
    if (pending_handle) {
        delete_on_close(pending_handle);
        CloseHandle(pending_handle);
    }
    pending_handle = nullptr;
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
