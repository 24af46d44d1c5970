#ifndef SYMDEF_REFERENCE_CONVERTER_H
#define SYMDEF_REFERENCE_CONVERTER_H

#include <string>

// The listing rules written out as plainly as possible, a character at a time
// and with sscanf, as the yardstick for the fast converter.
std::string reference_convert(const std::string& listing);

#endif
