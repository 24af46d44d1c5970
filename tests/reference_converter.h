#ifndef SYMDEF_REFERENCE_CONVERTER_H
#define SYMDEF_REFERENCE_CONVERTER_H

#include <string>

// The listing rules written out as plainly as possible, a character at a time
// and with sscanf, as the yardstick for the fast converter. With
// `read_failed`, the listing is what was read before a read failed, and an
// unfinished last line gives nothing.
std::string reference_convert(const std::string& listing, bool read_failed = false);

#endif
