// hold_without_sharing FILE MARK: opens FILE sharing nothing, as an editor or
// a scanner may, makes MARK to say so, and holds FILE until MARK is gone (30
// seconds at most). A helper of the Windows end-to-end tests.
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    HANDLE mark = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(mark);
    for (int waited = 0; waited < 3000 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES;
         ++waited)
        Sleep(10);
    CloseHandle(held);
    return 0;
}
