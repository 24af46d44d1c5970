#ifndef SYMDEF_CONVERT_LISTING_H
#define SYMDEF_CONVERT_LISTING_H

#include <cstddef>
#include <cstdio>

// The listing is read in blocks of this many bytes. The fuzzer and some tests
// build the conversion with small blocks, so that every input crosses many
// block edges; the program keeps the default.
#ifndef SYMDEF_LISTING_BLOCK_SIZE
#define SYMDEF_LISTING_BLOCK_SIZE (128 * 1024)
#endif
constexpr std::size_t listing_block_size = SYMDEF_LISTING_BLOCK_SIZE;
static_assert(listing_block_size > 0, "the listing is read in blocks of at least one byte");

// Reads the listing from its current position to its end and writes one line
// "DEF name value" ended by CR LF to definitions for every symbol line: a line
// whose second word is CODE, DATA, BIT or NUMBER and which has a third word.
//
// Both streams must be open in binary mode; the listing's text rules are
// applied here: every CR is dropped, a Ctrl-Z ends the listing, and a line
// longer than 255 characters is examined as pieces of at most 255.
//
// Why the conversion stopped early: the errno of the read or the write that
// failed, or 0 for a side that did not fail.
struct ConversionErrors {
    int read_error;
    int write_error;
};

// The conversion stops at the first read or write failure. Its buffers are
// not on the stack, which a small stack limit could not hold; where they
// cannot be had, the write side fails with ENOMEM.
ConversionErrors convert_listing(std::FILE* listing, std::FILE* definitions);

#endif
