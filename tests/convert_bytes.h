#ifndef SYMDEF_CONVERT_BYTES_H
#define SYMDEF_CONVERT_BYTES_H

#include <string>

// Runs convert_listing on the listing bytes through temporary files and
// returns the definition bytes it wrote.
std::string convert_bytes(const std::string& listing);

#endif
