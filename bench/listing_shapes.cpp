/*
 * Builds listing text by appending random lines to a string until it reaches the wanted size. One
 * generator with a fixed seed is passed by reference through the append functions, so adding or
 * removing a draw changes the text that follows it. Larger units are made of smaller ones: modules
 * of source and symbol lines, long lines of symbol lines joined together. The line end is a
 * parameter, which lets the same module code serve both CR LF and CR alone.
 */
#include "listing_shapes.h"

#include <cstdint>
#include <cstdio>

namespace {

// A small fixed generator, so that every run makes the same listing.
struct Random {
    // Must not be zero: the shifts and XORs below would then yield zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::uint32_t next(std::uint32_t bound)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Gives 0 to bound - 1, so bound must not be zero.
        return static_cast<std::uint32_t>(state % bound);
    }
};

const char* const mnemonics[] = {"MOV", "ADD", "SUBB", "CALL", "DJNZ", "CJNE", "SJMP", "PUSH", "POP", "ANL"};
// The conversion accepts four of these seven as class words; the other three exercise its early
// exit at the second word.
const char* const classes[] = {"CODE", "DATA", "BIT", "NUMBER", "REG", "XDATA", "---"};

void append_name(Random& random, std::string& out)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    std::uint32_t size = 2 + random.next(10);
    for (std::uint32_t i = 0; i < size; ++i)
        out += letters[random.next(sizeof letters - 1)];
}

void append_source_line(Random& random, unsigned line, const char* end, std::string& out)
{
    char text[160];
    std::snprintf(text, sizeof text, "%6u  %04X  %02X %02X %02X    ", line, line * 3 & 0xFFFF,
                  random.next(256), random.next(256), random.next(256));
    out += text;
    if (random.next(4) == 0) {
        append_name(random, out);
        out += ':';
    }
    out += "\t";
    // The bound must match the number of mnemonics.
    out += mnemonics[random.next(10)];
    out += "   A,#";
    out += std::to_string(random.next(256));
    if (random.next(2) == 0)
        out += "          ; keeps the count of the outer loop";
    out += end;
}

void append_symbol_line(Random& random, const char* end, std::string& out)
{
    char value[16];
    out += ' ';
    append_name(random, out);
    out.append(2 + random.next(10), ' ');
    out += classes[random.next(7)];
    std::snprintf(value, sizeof value, "     %04XH", random.next(65536));
    out += value;
    out += end;
}

void append_module(Random& random, const char* end, std::string& out)
{
    unsigned lines = 200 + random.next(400);
    for (unsigned line = 1; line <= lines; ++line) {
        if (line % 60 == 1) {
            out += "\fListing of module.asm                                   page ";
            out += std::to_string(line / 60 + 1);
            out += end;
            out += end;
        }
        append_source_line(random, line, end, out);
    }
    out += end;
    out += "Symbol table";
    out += end;
    out += end;
    for (unsigned symbols = 50 + random.next(100); symbols > 0; --symbols)
        append_symbol_line(random, end, out);
    out += end;
}

void append_long_line(Random& random, std::string& out)
{
    // A lower bound: the last round below may overshoot it.
    std::size_t size = 300 + random.next(900);
    std::size_t start = out.size();
    while (out.size() - start < size) {
        // The empty end keeps the symbols on one line. A line of 600 characters is thus examined
        // as pieces of 255, 255 and the rest, which may begin inside a word.
        append_symbol_line(random, "", out);
        out.append(random.next(40), random.next(2) ? ' ' : 'x');
    }
    out += "\r\n";
}

}  // namespace

const char* shape_name(ListingShape shape)
{
    switch (shape) {
    case ListingShape::realistic:
        return "realistic";
    case ListingShape::symbols:
        return "symbols";
    case ListingShape::long_lines:
        return "long_lines";
    case ListingShape::cr_only:
        return "cr_only";
    }
    return "";
}

void make_listing(ListingShape shape, std::size_t size, std::string& listing)
{
    Random random;
    // The size is checked only between whole units, so the extra room is for the last one's
    // overrun.
    listing.reserve(size + 64 * 1024);
    while (listing.size() < size) {
        switch (shape) {
        case ListingShape::realistic:
            append_module(random, "\r\n", listing);
            break;
        case ListingShape::symbols:
            append_symbol_line(random, "\r\n", listing);
            break;
        case ListingShape::long_lines:
            append_long_line(random, listing);
            break;
        case ListingShape::cr_only:
            // With its CRs dropped and no LF anywhere, the whole listing is one line to the
            // conversion, which must copy it piece by piece.
            append_module(random, "\r", listing);
            break;
        }
    }
}
