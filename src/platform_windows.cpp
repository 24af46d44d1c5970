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
#include <shellapi.h>

namespace {

// A file that another program holds open (a reader, a virus scanner)
// cannot be replaced until it lets go: the rename is tried again a while.
constexpr int most_held_attempts = 40;
constexpr DWORD held_pause_ms = 25;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The longest path that Windows takes, in UTF-16 units, its NUL included.
constexpr std::size_t wide_path_size = 32768;

// The pending temporary file, which the console control handler removes;
// the lock guards it between the run and the handler, which runs in a
// thread of its own. Until the file is in place, its handle opened with
// DELETE is kept: it renames the file into place, or removes it, even in a
// directory that lets files be made but not deleted (there, only the handle
// that made a file may rename or remove it).
CRITICAL_SECTION temporary_lock;
TemporaryFile* pending_file = nullptr;

// Classes and flags of SetFileInformationByHandle from Windows 10 1607
// (1709 for the disposition) on NTFS, which the headers declare only for
// later targets than this program's.
const auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
const auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;

// Marks the file to go when its last handle is closed.
void delete_on_close(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes the file's name at once, where the system takes it, even while
// other programs hold the file; elsewhere, when its last handle is closed.
// Fails where the file cannot be deleted at all (a program maps it).
DWORD delete_now(HANDLE handle)
{
    DWORD flags = disposition_delete | disposition_posix_semantics;
    if (SetFileInformationByHandle(handle, disposition_info_ex, &flags, sizeof flags))
        return ERROR_SUCCESS;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return ERROR_SUCCESS;
    return GetLastError();
}

// Ctrl-C, Ctrl-Break or a closing console: the temporary file goes before
// the process ends, its name removed and both its handles closed here
// rather than by the system afterwards (Wine closes them only once the
// process is gone); the writer's stream is never used again. The lock is
// kept so that no rename can follow, until the program ends with the status
// that tells of the interrupt. The process is ended at once, not through
// the C runtime's exit, which would flush streams that the main thread is
// writing.
BOOL WINAPI remove_temporary_on_interrupt(DWORD)
{
    EnterCriticalSection(&temporary_lock);
    if (pending_file) {
        delete_now(pending_file->handle);
        CloseHandle(pending_file->handle);
        if (pending_file->writer)
            CloseHandle(pending_file->writer);
    }
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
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

// The system's code, and the errno that the C runtime gives it.
Error windows_failure(DWORD code)
{
    return {errno_of(code), code};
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
int descriptor_of(HANDLE handle, Error& error)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    error = errno_error(fd >= 0 ? 0 : errno);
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
// Returns the system's code of a failure, or ERROR_SUCCESS.
DWORD extended_path(const char* name, wchar_t* path)
{
    wchar_t given[wide_path_size];
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, given, wide_path_size) == 0)
        return GetLastError();
    if (starts_with(given, L"\\\\?\\")) {
        std::wcscpy(path, given);
        return ERROR_SUCCESS;
    }
    // Room for the longest start, \\?\UNC\, less the \\ that it replaces.
    constexpr std::size_t room = 6;
    wchar_t* full = path + room;
    DWORD size = GetFullPathNameW(given, wide_path_size - room, full, nullptr);
    if (size == 0 || size >= wide_path_size - room)
        return size == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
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
    return ERROR_SUCCESS;
}

// CreateFileW on the name's extended path; `code` is the system's code of a
// failure.
HANDLE create_file(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, DWORD& code)
{
    wchar_t path[wide_path_size];
    code = extended_path(name, path);
    if (code != ERROR_SUCCESS)
        return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileW(path, access, share, security, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        code = GetLastError();
    return handle;
}

// Opens the file as CreateFile does, but as a descriptor; sharing every
// access, so that another run may replace the file meanwhile.
int open_shared(const char* name, DWORD access, DWORD disposition, DWORD flags, Error& error)
{
    DWORD code;
    HANDLE handle = create_file(name, access, share_all, nullptr, disposition, flags, code);
    if (handle == INVALID_HANDLE_VALUE) {
        error = windows_failure(code);
        return -1;
    }
    return descriptor_of(handle, error);
}

DWORD attributes_of(const char* name)
{
    wchar_t path[wide_path_size];
    return extended_path(name, path) == ERROR_SUCCESS ? GetFileAttributesW(path)
                                                      : INVALID_FILE_ATTRIBUTES;
}

bool is_dangling_link(const char* name)
{
    DWORD attributes = attributes_of(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A 64-bit hash (FNV-1a) of a path, letter case folded.
std::uint64_t folded_hash(wchar_t* path, DWORD size)
{
    CharUpperBuffW(path, size);
    std::uint64_t hash = 14695981039346656037ull;
    for (DWORD i = 0; i < size; ++i)
        hash = (hash ^ path[i]) * 1099511628211ull;
    return hash;
}

// The hash of the file's final path: where a share numbers no files, its
// path is all that tells one file from another.
std::uint64_t path_identity(HANDLE handle)
{
    wchar_t path[4096];
    DWORD size = GetFinalPathNameByHandleW(handle, path, 4096, FILE_NAME_NORMALIZED);
    if (size == 0 || size >= 4096)
        return 0;
    return folded_hash(path, size);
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
        facts.id = {id.VolumeSerialNumber, halves[0], halves[1]};
    } else {
        facts.id = {information.dwVolumeSerialNumber,
                    std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow, 0};
    }
    if (facts.id.inode == 0 && facts.id.inode_high == 0)
        facts.id.inode_high = path_identity(handle);
}

// Devices and pipes have no file information; they count as no regular file.
void describe_handle(HANDLE handle, FileFacts& facts)
{
    BY_HANDLE_FILE_INFORMATION information{};
    bool on_disk = GetFileType(handle) == FILE_TYPE_DISK &&
                   GetFileInformationByHandle(handle, &information);
    facts = {{0, 0, 0}, false, false, 1, 0};
    if (on_disk)
        identify(handle, information, facts);
    facts.regular = on_disk && !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    facts.links = on_disk ? information.nNumberOfLinks : 1;
}

// The full name of the open file, which symbolic links and junctions lead
// to, in the code page of the narrow calls (UTF-8 under the manifest); left
// as it is where that cannot be had.
void final_name(HANDLE handle, char* name, std::size_t size)
{
    wchar_t wide[4096];
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return;
    DWORD wide_size = GetFinalPathNameByHandleW(handle, wide, 4096, FILE_NAME_NORMALIZED);
    if (wide_size == 0 || wide_size >= 4096)
        return;
    // A name that an ANSI code page cannot hold must not turn into another.
    bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    char resolved[4096];
    if (WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, resolved,
                            sizeof resolved, nullptr, utf8 ? nullptr : &lossy) > 0 &&
        !lossy && std::strlen(resolved) < size)
        std::strcpy(name, resolved);
}

// Whether another program holds the file, which it may soon let go.
bool is_held(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// Whether the system or the file system does not take a kind of request.
bool not_taken(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

// Renames the file of `handle` to `target` in one step, through a handle
// that has DELETE. The name is given whole, in the native form (\??\C:\...),
// which every Windows takes from Vista on. With `posix`, FileRenameInfoEx
// replaces a target that others hold open.
DWORD rename_by_handle(HANDLE handle, const char* target, bool replace, bool posix = false)
{
    constexpr std::size_t info_size = sizeof(FILE_RENAME_INFO) + wide_path_size * sizeof(wchar_t);
    alignas(FILE_RENAME_INFO) char buffer[info_size];
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
    if (DWORD code = extended_path(target, info->FileName); code != ERROR_SUCCESS)
        return code;
    // \\?\ and \??\ differ in one character.
    if (starts_with(info->FileName, L"\\\\?\\"))
        info->FileName[1] = L'?';
    info->ReplaceIfExists = replace;
    if (posix) {
        // FileRenameInfoEx's Flags take the place of ReplaceIfExists.
        DWORD flags = rename_replace_if_exists | rename_posix_semantics;
        std::memcpy(info, &flags, sizeof flags);
    }
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(std::wcslen(info->FileName) * sizeof(wchar_t));
    DWORD size = offsetof(FILE_RENAME_INFO, FileName) + info->FileNameLength + sizeof(wchar_t);
    if (!SetFileInformationByHandle(handle, posix ? rename_info_ex : FileRenameInfo, info, size))
        return GetLastError();
    return ERROR_SUCCESS;
}

// The file that has the target's name, opened for DELETE alone, which a
// reader that shares deletion allows.
HANDLE open_to_replace(const char* target, DWORD& code)
{
    return create_file(target, DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, code);
}

// After open_to_replace failed with `code`: where nothing has the target's
// name, the new file takes it by a plain rename.
DWORD take_free_name(const TemporaryFile& file, const char* target, DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND ? rename_by_handle(file.handle, target, true) : code;
}

// A read-only file, which the look refuses, or a directory, which no rename
// replaces.
bool keeps_its_name(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileInformationByHandle(handle, &information) &&
           (information.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

// The name the old file steps aside to: the temporary file's, its last
// letter made a ~, which no temporary name has; so it fits wherever the
// temporary name fits.
void aside_name(const char* temporary, char* aside)
{
    std::strcpy(aside, temporary);
    aside[std::strlen(aside) - 1] = '~';
}

// A path as a user writes it: without the \\?\ of the long form, and a
// share's \\?\UNC\server as \\server.
void shown_path(const char* path, char* shown)
{
    if (std::strncmp(path, "\\\\?\\UNC\\", 8) == 0) {
        std::strcpy(shown, "\\");
        std::strcat(shown, path + 7);
    } else {
        std::strcpy(shown, std::strncmp(path, "\\\\?\\", 4) == 0 ? path + 4 : path);
    }
}

// Where the system cannot replace a file that others hold open, the old
// file steps aside, through its own handle, for the new one, and comes back
// if the new one cannot take its name. Once replaced it goes; where it
// cannot be deleted (a program maps it), it comes back and the new file
// steps back to its temporary name. Nothing is deleted on the way back: an
// old file that cannot take its name again (something else took it
// meanwhile) stays aside, and `kept` names it. For the moment between the
// two renames no file has the name.
DWORD replace_by_stepping_aside(const TemporaryFile& file, const char* target, char* kept)
{
    char aside[wide_path_size];
    aside_name(file.name, aside);
    DWORD code;
    HANDLE old = open_to_replace(target, code);
    // Another run may have taken the old file away meanwhile.
    if (old == INVALID_HANDLE_VALUE)
        return take_free_name(file, target, code);
    DWORD error = keeps_its_name(old) ? ERROR_ACCESS_DENIED : rename_by_handle(old, aside, false);
    if (error == ERROR_SUCCESS) {
        error = rename_by_handle(file.handle, target, true);
        // A file opened with DELETE, and not read-only, that cannot be
        // deleted is mapped (Windows says ERROR_ACCESS_DENIED for it).
        if (error == ERROR_SUCCESS && delete_now(old) != ERROR_SUCCESS) {
            error = ERROR_USER_MAPPED_FILE;
            rename_by_handle(file.handle, file.name, false);
        }
        if (error != ERROR_SUCCESS && rename_by_handle(old, target, false) != ERROR_SUCCESS)
            shown_path(aside, kept);
    }
    CloseHandle(old);
    return error;
}

// Puts the new file in place of whatever has the target's name: by a
// POSIX-semantics rename (Windows 10 1607 and later, on NTFS), which others'
// open handles do not stop; elsewhere by a plain rename, and, once others
// have held the old file, sharing deletion, for a while (`held_long`), by
// stepping it aside. A file made read-only meanwhile is refused, as the
// look refuses it.
DWORD put_in_place(const TemporaryFile& file, const char* target, bool held_long, char* kept)
{
    DWORD code;
    HANDLE old = open_to_replace(target, code);
    if (old == INVALID_HANDLE_VALUE)
        return take_free_name(file, target, code);
    DWORD error = keeps_its_name(old) ? ERROR_ACCESS_DENIED
                                      : rename_by_handle(file.handle, target, true, true);
    // The plain rename must not meet this run's own handle of the old file.
    CloseHandle(old);
    if (not_taken(error)) {
        error = rename_by_handle(file.handle, target, true);
        if (error == ERROR_ACCESS_DENIED && held_long)
            error = replace_by_stepping_aside(file, target, kept);
    }
    return error;
}

// The new file's DACL takes part in inheritance again where the old one's
// did, from the directory it is now in; the ACEs it was given stay. Where the
// file system refuses, they stay as copies, which is no more open.
void inherit_again(HANDLE handle)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) == ERROR_SUCCESS)
        SetSecurityInfo(handle, SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
    LocalFree(descriptor);
}

// Local\symdef- and the hash of the target's path, in hexadecimal.
bool name_turn(const char* target, wchar_t* name)
{
    wchar_t path[wide_path_size];
    if (extended_path(target, path) != ERROR_SUCCESS)
        return false;
    std::uint64_t hash = folded_hash(path, static_cast<DWORD>(std::wcslen(path)));
    std::wcscpy(name, L"Local\\symdef-");
    wchar_t* digit = name + std::wcslen(name);
    for (int shift = 60; shift >= 0; shift -= 4)
        *digit++ = L"0123456789abcdef"[(hash >> shift) & 0xf];
    *digit = L'\0';
    return true;
}

// Runs at once that replace the same file take turns at putting their
// results in its place: where the system has no POSIX-semantics rename, one
// run's old file stepping aside would otherwise meet another's, and a run
// would find the old file gone from under it, or its name taken by another
// run's result. The turn is a mutex of the session, named after the target;
// one that is held too long (by a run that is stopped) is waited for once,
// and `waiting` says to wait for it no more.
class ReplacementTurn {
public:
    ReplacementTurn(const char* target, bool& waiting)
    {
        wchar_t name[32];
        if (waiting && name_turn(target, name))
            mutex = CreateMutexW(nullptr, FALSE, name);
        if (mutex) {
            DWORD waited = WaitForSingleObject(mutex, most_held_attempts * held_pause_ms);
            owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
            waiting = owned;
        }
    }
    ~ReplacementTurn()
    {
        if (owned)
            ReleaseMutex(mutex);
        if (mutex)
            CloseHandle(mutex);
    }
    ReplacementTurn(const ReplacementTurn&) = delete;
    ReplacementTurn& operator=(const ReplacementTurn&) = delete;

private:
    HANDLE mutex = nullptr;
    bool owned = false;
};

// Tries again a while when another program holds the file. The handle
// stays until the file is in place, so that it can still be removed; an
// interrupt waits for each try to end.
bool moved_after_retries(TemporaryFile& file, const char* target, char* kept, Error& failure)
{
    DWORD error = ERROR_SUCCESS;
    bool waiting_for_turns = true;
    for (int attempt = 0; attempt < most_held_attempts && kept[0] == '\0'; ++attempt) {
        if (attempt > 0)
            Sleep(held_pause_ms);
        // Taken before the lock, which an interrupt must never wait long for.
        ReplacementTurn turn(target, waiting_for_turns);
        EnterCriticalSection(&temporary_lock);
        file.writer = nullptr;  // the stream is closed
        // Runs at once hold the file for a moment only; stepping aside,
        // which leaves the name free for a moment, waits for a longer hold.
        error = put_in_place(file, target, attempt >= most_held_attempts / 2, kept);
        if (error == ERROR_SUCCESS) {
            if (file.inherits)
                inherit_again(file.handle);
            CloseHandle(file.handle);
            file.handle = nullptr;
            file.pending = false;
            pending_file = nullptr;
        }
        LeaveCriticalSection(&temporary_lock);
        if (error == ERROR_SUCCESS)
            return true;
        if (!is_held(error))
            break;
    }
    failure = windows_failure(error);
    return false;
}

// A descriptor that gives no one more than the DACL of the file `replaced`
// gives, protected from what the directory would have the file inherit;
// `inherits` says whether the old DACL took part in inheritance. The memory
// that `old` points to afterwards is LocalFree's.
bool no_more_open_than(int replaced, SECURITY_DESCRIPTOR& descriptor, PSECURITY_DESCRIPTOR& old,
                       bool& inherits, Error& error)
{
    PACL dacl = nullptr;
    DWORD code = GetSecurityInfo(handle_of(replaced), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, &dacl, nullptr, &old);
    if (code != ERROR_SUCCESS) {
        error = windows_failure(code);
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(old, &control, &revision) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        error = windows_failure(GetLastError());
        return false;
    }
    inherits = !(control & SE_DACL_PROTECTED);
    return true;
}

// The old file's attributes that a new file can take (hidden, for one; not
// read-only, which would keep the new file from being removed) and its
// creation time, on the new file.
bool take_attributes(int replaced, HANDLE handle, Error& error)
{
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO old{};
    if (!GetFileInformationByHandleEx(handle_of(replaced), FileBasicInfo, &old, sizeof old)) {
        error = windows_failure(GetLastError());
        return false;
    }
    FILE_BASIC_INFO basic{};  // a time of 0 is left as it is
    basic.CreationTime = old.CreationTime;
    basic.FileAttributes = (old.FileAttributes & kept) ? old.FileAttributes & kept
                                                        : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
        error = windows_failure(GetLastError());
        return false;
    }
    return true;
}

// Keeps a duplicate of the new file's handle in `file` for the move or the
// removal, makes `file` the pending one, and returns a descriptor of the
// handle for writing; -1 with the file removed where either cannot be had.
// The caller holds the lock.
int keep_pending(HANDLE handle, bool inherits, TemporaryFile& file, Error& error)
{
    HANDLE process = GetCurrentProcess();
    HANDLE kept = nullptr;
    if (!DuplicateHandle(process, handle, process, &kept, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        error = windows_failure(GetLastError());
        delete_on_close(handle);
        CloseHandle(handle);
        return -1;
    }
    int fd = descriptor_of(handle, error);
    if (fd < 0) {
        delete_on_close(kept);
        CloseHandle(kept);
        return -1;
    }
    file.handle = kept;
    file.writer = handle;
    file.inherits = inherits;
    file.pending = true;
    pending_file = &file;
    return fd;
}

}  // namespace

const bool windows_conventions = true;

// In the language of the system's messages, in the ANSI code page, as the
// program's names are; the line end and the full stop are dropped. A full
// disk keeps the C runtime's words, which are the same on every system.
void error_text(Error error, char* text, std::size_t size)
{
    if (error.system_code == 0 || error.meaning == ENOSPC) {
        std::snprintf(text, size, "%s", std::strerror(error.meaning));
        return;
    }
    DWORD code = static_cast<DWORD>(error.system_code);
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

bool guard_run(const char*& stand_in, Error& error)
{
    stand_in = "NUL";
    error = no_error;
    for (int fd = 0; fd <= 2; ++fd) {
        if (!is_closed(fd))
            continue;
        int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened < 0 || (opened != fd && _dup2(opened, fd) != 0)) {
            error = errno_error(errno);
            return false;
        }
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

// The UTF-16 word, converted to the code page of the narrow calls without
// a best fit, must be the narrow word itself.
bool argument_as_typed(int index, const char* word)
{
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words)
        return true;
    bool typed = true;
    if (index < count) {
        bool utf8 = GetACP() == CP_UTF8;
        BOOL lossy = FALSE;
        char narrow[wide_path_size];
        typed = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS,
                                    words[index], -1, narrow, sizeof narrow, nullptr,
                                    utf8 ? nullptr : &lossy) > 0 &&
                !lossy && std::strcmp(narrow, word) == 0;
    }
    LocalFree(words);
    return typed;
}

bool exists(const char* name)
{
    return attributes_of(name) != INVALID_FILE_ATTRIBUTES;
}

std::FILE* open_for_reading(const char* name, Error& error)
{
    DWORD code;
    HANDLE handle = create_file(name, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, code);
    if (handle == INVALID_HANDLE_VALUE) {
        error = windows_failure(code);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error = errno_error(errno);
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "rb");
    error = errno_error(stream ? 0 : errno);
    if (!stream)
        _close(fd);
    _doserrno = 0;
    return stream;
}

int find_existing(const char* name, bool& through_magic_link, Error& error)
{
    through_magic_link = false;
    // No data access, which no sharing mode refuses; READ_CONTROL, for the
    // file's rights.
    return open_shared(name, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, error);
}

bool is_mount_point(int)
{
    return false;
}

// Whether the run's user may write the file, as its DACL says, without
// opening it for writing; an administrator may write a read-only file, but
// no rename replaces it.
bool may_write(int fd, Error& error)
{
    HANDLE handle = handle_of(fd);
    BY_HANDLE_FILE_INFORMATION information{};
    error = no_error;
    if (GetFileInformationByHandle(handle, &information) &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        error = windows_failure(ERROR_ACCESS_DENIED);
        return false;
    }
    const SECURITY_INFORMATION parts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A file system without security (FAT) lets anyone write.
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return true;
    HANDLE process_token = nullptr;
    HANDLE token = nullptr;
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = TRUE;
    bool checked = OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &process_token) &&
                   DuplicateToken(process_token, SecurityImpersonation, &token) &&
                   AccessCheck(descriptor, token, FILE_WRITE_DATA, &mapping, &privileges,
                               &privileges_size, &granted, &allowed);
    if (token)
        CloseHandle(token);
    if (process_token)
        CloseHandle(process_token);
    LocalFree(descriptor);
    if (checked && !allowed) {
        error = windows_failure(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool file_status(int fd, FileFacts& facts, Error& error)
{
    describe_handle(handle_of(fd), facts);
    error = no_error;
    return true;
}

// The place of a file is its whole path, with no directory opened: nothing
// in a Windows directory refuses renames or guards one user's files from
// another's as Linux's sticky directories do.
bool directory_status(int, DirectoryFacts& facts, Error& error)
{
    facts = {false, false, false, false, 0, 0, 0};
    error = no_error;
    return true;
}

unsigned long run_user()
{
    return 0;
}

// The full name of the file found, which symbolic links and junctions lead
// to; for a dangling link, that of a stand-in that it creates and that goes
// as it is closed; otherwise the name as given. The entry is opened with
// READ_CONTROL, for its DACL.
bool locate(const char* name, int found, int& directory, char* entry_name, std::size_t size,
            int& entry, Error& error)
{
    directory = entry = -1;
    error = no_error;
    if (std::strlen(name) >= size) {
        error = errno_error(ENAMETOOLONG);
        return false;
    }
    std::strcpy(entry_name, name);
    if (found >= 0) {
        final_name(handle_of(found), entry_name, size);
    } else if (is_dangling_link(name)) {
        DWORD code;
        HANDLE stand_in = create_file(name, GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, code);
        if (stand_in == INVALID_HANDLE_VALUE) {
            error = windows_failure(code);
            return false;
        }
        final_name(stand_in, entry_name, size);
        CloseHandle(stand_in);
    }
    entry = open_shared(entry_name, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, error);
    if (entry < 0 && error.meaning == ENOENT)
        error = no_error;
    return error.meaning == 0;
}

bool descriptors_have_names()
{
    return true;
}

// As cmd's redirection opens the file, but without making or emptying it;
// a file that another program holds is waited for a while.
int open_in_place(int, int, const char* entry_name, Error& error)
{
    int fd = -1;
    for (int attempt = 0; attempt < most_held_attempts && fd < 0; ++attempt) {
        if (attempt > 0)
            Sleep(held_pause_ms);
        fd = open_shared(entry_name, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error);
        if (fd < 0 && !is_held(static_cast<DWORD>(error.system_code)))
            break;
    }
    return fd;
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
// directory gives, as one made by cmd's redirection. The handle kept for the
// move has DELETE, and WRITE_DAC and READ_CONTROL for the DACL's
// inheritance, which the creator is granted whatever the DACL says.
int create_temporary(int, const char* name, int replaced, TemporaryFile& file, Creation& creation,
                     Error& error)
{
    creation = Creation::rights_refused;
    error = no_error;
    SECURITY_DESCRIPTOR descriptor;
    PSECURITY_DESCRIPTOR old = nullptr;
    SECURITY_ATTRIBUTES security{static_cast<DWORD>(sizeof security), &descriptor, FALSE};
    bool inherits = false;
    bool given = replaced < 0 || no_more_open_than(replaced, descriptor, old, inherits, error);
    HANDLE handle = INVALID_HANDLE_VALUE;
    // An interrupt finds the file made and kept, or not made at all.
    EnterCriticalSection(&temporary_lock);
    if (given) {
        DWORD code;
        handle = create_file(name, GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL, share_all,
                             replaced >= 0 ? &security : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             code);
        if (handle == INVALID_HANDLE_VALUE)
            error = windows_failure(code);
        creation = handle != INVALID_HANDLE_VALUE ? Creation::created
                   : error.meaning == EEXIST      ? Creation::name_taken
                                                  : Creation::not_made;
    }
    LocalFree(old);
    if (handle != INVALID_HANDLE_VALUE && replaced >= 0 &&
        !take_attributes(replaced, handle, error)) {
        delete_on_close(handle);
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        creation = Creation::rights_refused;
    }
    int fd = -1;
    if (handle != INVALID_HANDLE_VALUE) {
        std::strcpy(file.name, name);
        fd = keep_pending(handle, inherits, file, error);
    }
    LeaveCriticalSection(&temporary_lock);
    if (fd < 0 && creation == Creation::created)
        creation = Creation::failed;
    return fd;
}

// Windows names the place of the new file by its whole final path, which
// the look found; it never moves to another.
bool give_rights_again(const TemporaryFile&, int, Error& error)
{
    error = errno_error(ENOSYS);
    return false;
}

int create_at_name(int, const char* name, Error& error)
{
    return open_shared(name, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, error);
}

bool move_into_place(TemporaryFile& file, const char* target, char* old_file_kept, Error& error)
{
    old_file_kept[0] = '\0';
    error = no_error;
    return moved_after_retries(file, target, old_file_kept, error);
}

// Through the handle that made it, which may remove it where no name may.
void remove_temporary(TemporaryFile& file)
{
    EnterCriticalSection(&temporary_lock);
    file.writer = nullptr;  // the stream is closed
    delete_on_close(file.handle);
    CloseHandle(file.handle);
    file.handle = nullptr;
    file.pending = false;
    pending_file = nullptr;
    LeaveCriticalSection(&temporary_lock);
}

std::FILE* stream_for_writing(int fd, Error& error)
{
    std::FILE* stream = _fdopen(fd, "wb");
    error = errno_error(stream ? 0 : errno);
    _doserrno = 0;
    return stream;
}

// The C runtime keeps the system's code of its last failed call in
// _doserrno. Where it has none, a write that failed with EINVAL is one that
// the system did in part, as on a full disk: Wine's C runtime says so.
Error stream_error(int error, bool writing)
{
    if (_doserrno != 0)
        return windows_failure(_doserrno);
    return errno_error(writing && error == EINVAL ? ENOSPC : error);
}

bool force_to_disk(int fd, Error& error)
{
    error = no_error;
    if (FlushFileBuffers(handle_of(fd)))
        return true;
    error = windows_failure(GetLastError());
    return false;
}

bool force_entries_to_disk(int, Error& error)
{
    error = no_error;
    return true;
}

// The handle's position is the descriptor's: the C runtime keeps none of its
// own for a binary descriptor.
bool truncate_here(int fd, Error& error)
{
    error = no_error;
    if (SetEndOfFile(handle_of(fd)))
        return true;
    error = windows_failure(GetLastError());
    return false;
}

void close_file(int fd)
{
    _close(fd);
}
