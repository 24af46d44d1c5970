#ifndef SYMDEF_LISTING_SHAPES_H
#define SYMDEF_LISTING_SHAPES_H

#include <cstddef>
#include <string>

// Listings of a few shapes, made deterministically for benchmarks.
enum class ListingShape {
    realistic,  // pages of source lines with CR LF ends, a symbol table per module
    symbols,    // nothing but symbol lines
    long_lines, // lines of 300 to 1200 characters, cut into several pieces
    cr_only,    // realistic lines, but ended by CR alone
};

const char* shape_name(ListingShape shape);

// Appends listing text of the shape to `listing` until it holds at least `size` bytes.
void make_listing(ListingShape shape, std::size_t size, std::string& listing);

#endif
