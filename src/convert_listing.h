#ifndef SYMDEF_CONVERT_LISTING_H
#define SYMDEF_CONVERT_LISTING_H

#include <cstddef>
#include <cstdio>

// The listing is read in blocks of this many bytes.
constexpr std::size_t listing_block_size = 128 * 1024;

// Reads the listing from its current position to its end and writes one line
// "DEF name value" ended by CR LF to definitions for every symbol line: a line
// whose second word is CODE, DATA, BIT or NUMBER and which has a third word.
//
// Both streams must be open in binary mode; the listing's text rules are
// applied here: every CR is dropped, a Ctrl-Z ends the listing, and a line
// longer than 255 characters is examined as pieces of at most 255.
//
// The conversion stops at the first read or write failure; the caller tells
// which by ferror() on each stream.
void convert_listing(std::FILE* listing, std::FILE* definitions);

#endif
