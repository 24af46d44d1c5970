#ifndef SYMDEF_ERROR_H
#define SYMDEF_ERROR_H

// Why a call failed, made once where it failed and carried to the message:
// `meaning` is the errno that the rules decide on, and `system_code` the
// system's own code where it has one apart from errno (Windows's
// GetLastError), which the message then reports in the system's words; 0
// where the errno is the system's word itself. Nothing failed where
// `meaning` is 0.
struct Error {
    int meaning;
    unsigned long system_code;
};

constexpr Error no_error{0, 0};

// A failure that the C library, or symdef itself, told by errno alone.
inline Error errno_error(int meaning)
{
    return {meaning, 0};
}

#endif
