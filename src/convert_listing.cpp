#include "convert_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t piece_limit = 255;  // characters in one line piece
constexpr std::size_t output_buffer_size = 64 * 1024;
constexpr std::size_t longest_definition = 4 + piece_limit + 1 + piece_limit + 2;
constexpr std::size_t scan_width = 64;  // bytes a line scan may read past the data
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

enum class LineKind { other, symbol, needs_cr_removal, undecided };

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

#if defined(__SSE2__)
// Bit i of each mask stands for byte i of the first 64 of a line.
struct ByteMasks {
    std::uint64_t separators;  // blanks, CR, LF and NUL
    std::uint64_t text_ends;   // LF and NUL
    std::uint64_t line_feeds;
};

ByteMasks classify_bytes(const char* line)
{
    const __m128i tab = _mm_set1_epi8('\t'), four = _mm_set1_epi8(4);
    const __m128i space = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), nul = _mm_setzero_si128();
    ByteMasks masks{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16 * i));
        // Tab, LF, VT, FF and CR are 9 to 13: less than 5 once 9 is taken away.
        __m128i from_tab = _mm_sub_epi8(bytes, tab);
        __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, four), from_tab);
        __m128i nuls = _mm_cmpeq_epi8(bytes, nul);
        __m128i lfs = _mm_cmpeq_epi8(bytes, lf);
        __m128i separators =
            _mm_or_si128(_mm_or_si128(controls, nuls), _mm_cmpeq_epi8(bytes, space));
        auto bits = [i](__m128i mask) {
            return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(mask))} << (16 * i);
        };
        masks.separators |= bits(separators);
        masks.text_ends |= bits(_mm_or_si128(nuls, lfs));
        masks.line_feeds |= bits(lfs);
    }
    return masks;
}

// Splits a line as split_symbol_line does, from the masks of its first 64
// bytes. Undecided when a CR, or a word not ended within those bytes, calls
// for the byte-wise split.
LineKind split_by_masks(const char* line, const ByteMasks& masks, Word& name, Word& value)
{
    std::uint64_t ends = masks.text_ends;
    // ends & -ends keeps the lowest set bit, the first LF or NUL; less one,
    // it sets every bit below it: the bytes of the line's text.
    std::uint64_t in_text = ends ? (ends & (0 - ends)) - 1 : ~std::uint64_t{0};
    std::uint64_t word_bytes = ~masks.separators & in_text;
    // Shifted left by one, a mask marks the byte after each of its bytes: a
    // word starts where a word byte follows no word byte, and stops at the
    // first byte after it that is none.
    std::uint64_t starts = word_bytes & ~(word_bytes << 1);
    std::uint64_t stops = ~word_bytes & (word_bytes << 1);
    Word words[3];
    for (int i = 0; i < 3; ++i) {
        if (starts == 0)
            return ends ? LineKind::other : LineKind::undecided;
        if (stops == 0)
            return LineKind::undecided;
        unsigned start = static_cast<unsigned>(__builtin_ctzll(starts));
        unsigned stop = static_cast<unsigned>(__builtin_ctzll(stops));
        starts &= starts - 1;
        stops &= stops - 1;
        if (line[stop] == '\r' && line[stop + 1] != '\n')
            return LineKind::undecided;
        words[i] = {line + start, stop - start};
        if (i == 1 && !is_class_word(words[1]))
            return LineKind::other;
    }
    name = words[0];
    value = words[2];
    return LineKind::symbol;
}
#endif

// Finds the LF that ends the line at p within `window` bytes and splits the
// line; nullptr when there is no such LF.
const char* split_short_line(const char* p, std::size_t window, LineKind& kind, Word& name,
                             Word& value)
{
#if defined(__SSE2__)
    ByteMasks masks = classify_bytes(p);
    std::uint64_t held =
        window >= scan_width ? ~std::uint64_t{0} : (std::uint64_t{1} << window) - 1;
    const void* lf = nullptr;
    if (masks.line_feeds & held)
        lf = p + __builtin_ctzll(masks.line_feeds & held);
    else if (window > scan_width)
        lf = std::memchr(p + scan_width, '\n', window - scan_width);
    if (!lf)
        return nullptr;
    kind = split_by_masks(p, masks, name, value);
#else
    const void* lf = std::memchr(p, '\n', window);
    if (!lf)
        return nullptr;
    kind = LineKind::undecided;
#endif
    if (kind == LineKind::undecided)
        kind = split_symbol_line(p, name, value);
    return static_cast<const char*>(lf);
}

struct DefinitionWriter {
    std::FILE* file;
    std::size_t used;
    int error;  // of the write that failed, or 0
    char buffer[output_buffer_size];
};

// After a write failed, nothing more goes to the file: a later line would
// follow a gap or a cut one. A short write that sets no errno (some C
// runtimes' on a full disk) is a full disk, as it is for write(2).
void flush_definitions(DefinitionWriter& out)
{
    errno = 0;
    if (out.error == 0 && out.used != 0 &&
        std::fwrite(out.buffer, 1, out.used, out.file) != out.used)
        out.error = errno != 0 ? errno : ENOSPC;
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

struct ListingReader {
    std::FILE* file;
    bool at_end;  // nothing more will come: end of file, Ctrl-Z or read failure
    int error;    // of the read that failed, or 0
    // A carried piece start, a block, and room for a scan to read past them.
    char buffer[piece_limit + listing_block_size + scan_width];
};

// Reads a block after the `kept` bytes at the front; returns the bytes held.
std::size_t refill(ListingReader& in, std::size_t kept)
{
    char* block = in.buffer + kept;
    std::size_t got = std::fread(block, 1, listing_block_size, in.file);
    if (got < listing_block_size) {
        in.at_end = true;
        if (std::ferror(in.file))
            in.error = errno;
    }
    if (const void* stop = std::memchr(block, ctrl_z, got)) {
        got = static_cast<std::size_t>(static_cast<const char*>(stop) - block);
        in.at_end = true;
    }
    // What a scan reads past the data is then at least never uninitialized.
    std::memset(block + got, 0, scan_width);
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
    while (p < end && out.error == 0) {
        std::size_t window = std::min<std::size_t>(static_cast<std::size_t>(end - p), piece_limit);
        // Most lines are short and are split where they lie.
        LineKind kind;
        Word name, value;
        if (const char* lf = split_short_line(p, window, kind, name, value)) {
            if (kind != LineKind::needs_cr_removal) {
                if (kind == LineKind::symbol)
                    write_definition(out, name, value);
                p = lf + 1;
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
        // A read that failed cut the piece short: its line was never whole.
        if (!next && in.error != 0)
            break;
        line[line_size] = '\0';
        if (split_symbol_line(line, name, value) == LineKind::symbol)
            write_definition(out, name, value);
        p = next ? next : end;
    }
    return 0;
}

}  // namespace

ConversionErrors convert_listing(std::FILE* listing, std::FILE* definitions)
{
    struct Buffers {
        ListingReader in;
        DefinitionWriter out;
    };
    // malloc, not new: the program then needs no C++ library at run time.
    auto* buffers = static_cast<Buffers*>(std::malloc(sizeof(Buffers)));
    if (!buffers)
        return {0, ENOMEM};
    ListingReader& in = buffers->in;
    in.file = listing;
    in.at_end = false;
    in.error = 0;
    DefinitionWriter& out = buffers->out;
    out.file = definitions;
    out.used = 0;
    out.error = 0;

    std::size_t kept = 0;
    while (!in.at_end && out.error == 0)
        kept = convert_pieces(in, refill(in, kept), out);
    flush_definitions(out);
    ConversionErrors errors{in.error, out.error};
    std::free(buffers);
    return errors;
}
