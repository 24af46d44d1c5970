#ifndef SYMDEF_TEST_NAME_H
#define SYMDEF_TEST_NAME_H

#include <cctype>
#include <string>

// A table row's description as a test name: its letters and digits, every
// other character an underscore.
inline std::string test_name(const char* why)
{
    std::string name;
    for (const char* c = why; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

#endif
