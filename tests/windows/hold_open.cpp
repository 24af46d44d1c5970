// hold_open FILE MARK [SHARED]: opens FILE for reading, sharing with others
// only what SHARED names (r reading, w writing, d deletion; nothing by
// default), as an editor, a viewer or a scanner may, maps it into memory
// too where SHARED has an m, as a viewer of large files may, makes MARK to
// say so, and holds FILE until MARK is gone (30 seconds at most). A helper
// of the Windows end-to-end tests.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    const char* shared = argc == 4 ? argv[3] : "";
    DWORD share = (std::strchr(shared, 'r') ? FILE_SHARE_READ : 0) |
                  (std::strchr(shared, 'w') ? FILE_SHARE_WRITE : 0) |
                  (std::strchr(shared, 'd') ? FILE_SHARE_DELETE : 0);
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    HANDLE mapping = nullptr;
    if (std::strchr(shared, 'm') &&
        (!(mapping = CreateFileMappingA(held, nullptr, PAGE_READONLY, 0, 0, nullptr)) ||
         !MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)))
        return 1;
    HANDLE mark = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(mark);
    for (int waited = 0; waited < 3000 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES;
         ++waited)
        Sleep(10);
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(held);
    return 0;
}
