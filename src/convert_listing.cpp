#include "convert_listing.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t piece_limit = 255;  // characters in one line piece
constexpr std::size_t output_buffer_size = 64 * 1024;
constexpr std::size_t longest_definition = 4 + piece_limit + 1 + piece_limit + 2;
constexpr char ctrl_z = 0x1A;

// A CR counts as a blank where words are skipped to, hence its blank bit.
enum ByteKind : unsigned char { word_byte = 0, blank_byte = 1, cr_byte = 3, end_byte = 4 };

struct ByteKinds {
    ByteKind of[256];
};

constexpr ByteKinds make_byte_kinds()
{
    ByteKinds kinds{};
    kinds.of[static_cast<unsigned char>(' ')] = blank_byte;
    kinds.of[static_cast<unsigned char>('\t')] = blank_byte;
    kinds.of[static_cast<unsigned char>('\v')] = blank_byte;
    kinds.of[static_cast<unsigned char>('\f')] = blank_byte;
    kinds.of[static_cast<unsigned char>('\n')] = end_byte;  // ends the piece
    kinds.of[0] = end_byte;                                 // ends the text of the piece
    kinds.of[static_cast<unsigned char>('\r')] = cr_byte;
    return kinds;
}

constexpr ByteKinds byte_kinds = make_byte_kinds();

ByteKind kind_of(char c)
{
    return byte_kinds.of[static_cast<unsigned char>(c)];
}

struct Word {
    const char* text;
    std::size_t size;
};

bool is_class_word(Word word)
{
    switch (word.size) {
    case 3:
        return std::memcmp(word.text, "BIT", 3) == 0;
    case 4:
        return std::memcmp(word.text, "CODE", 4) == 0 || std::memcmp(word.text, "DATA", 4) == 0;
    case 6:
        return std::memcmp(word.text, "NUMBER", 6) == 0;
    default:
        return false;
    }
}

enum class LineKind { other, symbol, needs_cr_removal };

// Splits text, which ends at an LF or a NUL, into its first three words.
// Stops early once the second word is known not to be a class word.
LineKind split_symbol_line(const char* s, Word& name, Word& value)
{
    Word words[3];
    for (int i = 0; i < 3; ++i) {
        // A CR among blanks is dropped without joining anything.
        while (kind_of(*s) & blank_byte)
            ++s;
        if (kind_of(*s) == end_byte)
            return LineKind::other;
        const char* start = s;
        while (kind_of(*s) == word_byte)
            ++s;
        // A dropped CR joins what stands on either side of it; only the CR of
        // a CR LF line end is sure to join nothing.
        if (kind_of(*s) == cr_byte && s[1] != '\n')
            return LineKind::needs_cr_removal;
        words[i] = {start, static_cast<std::size_t>(s - start)};
        if (i == 1 && !is_class_word(words[1]))
            return LineKind::other;
    }
    name = words[0];
    value = words[2];
    return LineKind::symbol;
}

struct DefinitionWriter {
    std::FILE* file;
    std::size_t used;
    bool failed;
    char buffer[output_buffer_size];
};

void flush_definitions(DefinitionWriter& out)
{
    if (out.used != 0 && std::fwrite(out.buffer, 1, out.used, out.file) != out.used)
        out.failed = true;
    out.used = 0;
}

void write_definition(DefinitionWriter& out, Word name, Word value)
{
    if (out.used > output_buffer_size - longest_definition)
        flush_definitions(out);
    char* at = out.buffer + out.used;
    std::memcpy(at, "DEF ", 4);
    at += 4;
    std::memcpy(at, name.text, name.size);
    at += name.size;
    *at++ = ' ';
    std::memcpy(at, value.text, value.size);
    at += value.size;
    *at++ = '\r';
    *at++ = '\n';
    out.used = static_cast<std::size_t>(at - out.buffer);
}

// Returns false, writing nothing, when the text holds a CR that must be
// removed before it can be split.
bool convert_piece(const char* text, DefinitionWriter& out)
{
    Word name, value;
    switch (split_symbol_line(text, name, value)) {
    case LineKind::symbol:
        write_definition(out, name, value);
        return true;
    case LineKind::other:
        return true;
    case LineKind::needs_cr_removal:
        break;
    }
    return false;
}

struct ListingReader {
    std::FILE* file;
    bool at_end;  // nothing more will come: end of file, Ctrl-Z or read failure
    char buffer[piece_limit + listing_block_size];  // a carried piece start, then a block
};

// Reads a block after the `kept` bytes at the front; returns the bytes held.
std::size_t refill(ListingReader& in, std::size_t kept)
{
    char* block = in.buffer + kept;
    std::size_t got = std::fread(block, 1, listing_block_size, in.file);
    if (got < listing_block_size)
        in.at_end = true;
    if (const void* stop = std::memchr(block, ctrl_z, got)) {
        got = static_cast<std::size_t>(static_cast<const char*>(stop) - block);
        in.at_end = true;
    }
    return kept + got;
}

// Copies the piece that starts at `from` into line without its CRs. Returns
// where the piece ends, or nullptr when `end` comes first.
const char* copy_piece(const char* from, const char* end, char* line, std::size_t& line_size)
{
    std::size_t size = 0;
    while (from < end) {
        char c = *from++;
        if (c == '\r')
            continue;
        line[size++] = c;
        if (c == '\n' || size == piece_limit) {
            line_size = size;
            return from;
        }
    }
    line_size = size;
    return nullptr;
}

// Converts the pieces among the first `held` bytes of the buffer. An unfinished
// last piece is moved, without its CRs, to the front of the buffer to be
// completed by the next read; returns its size.
std::size_t convert_pieces(ListingReader& in, std::size_t held, DefinitionWriter& out)
{
    const char* p = in.buffer;
    const char* end = in.buffer + held;
    while (p < end && !out.failed) {
        std::size_t window = std::min<std::size_t>(static_cast<std::size_t>(end - p), piece_limit);
        // Most lines are short and are split where they lie.
        if (const void* lf = std::memchr(p, '\n', window)) {
            if (convert_piece(p, out)) {
                p = static_cast<const char*>(lf) + 1;
                continue;
            }
        }
        char line[piece_limit + 1];
        std::size_t line_size;
        const char* next = copy_piece(p, end, line, line_size);
        if (!next && !in.at_end) {
            std::memcpy(in.buffer, line, line_size);
            return line_size;
        }
        line[line_size] = '\0';
        convert_piece(line, out);
        p = next ? next : end;
    }
    return 0;
}

}  // namespace

void convert_listing(std::FILE* listing, std::FILE* definitions)
{
    ListingReader in;
    in.file = listing;
    in.at_end = false;
    DefinitionWriter out;
    out.file = definitions;
    out.used = 0;
    out.failed = false;

    std::size_t kept = 0;
    while (!in.at_end && !out.failed)
        kept = convert_pieces(in, refill(in, kept), out);
    flush_definitions(out);
}
