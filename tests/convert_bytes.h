#ifndef SYMDEF_CONVERT_BYTES_H
#define SYMDEF_CONVERT_BYTES_H

#include <string>

// Runs convert_listing on the listing bytes through temporary files and
// returns the definition bytes it wrote.
std::string convert_bytes(const std::string& listing);

// A table row's description as a test name: its letters and digits, every
// other character an underscore.
std::string test_name(const char* why);

#endif
