/*
 * Cuts the listing into pieces and turns each piece whose second word is a class word, with a
 * third after it, into a DEF line: "START CODE 100H" gives "DEF START 100H". What follows a piece
 * cut at 255 characters is scanned as a piece of its own.
 */
#include "reference_converter.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_class_word(const char* word)
{
    return std::strcmp(word, "CODE") == 0 || std::strcmp(word, "DATA") == 0 ||
           std::strcmp(word, "BIT") == 0 || std::strcmp(word, "NUMBER") == 0;
}

}  // namespace

std::string reference_convert(const std::string& listing, bool read_failed)
{
    std::string definitions;
    std::size_t next = 0;
    bool more = true;
    while (more) {
        // One piece: up to and including an LF, at most 255 characters, CRs
        // dropped, and nothing from a Ctrl-Z on.
        char line[256];
        std::size_t size = 0;
        for (;;) {
            if (next == listing.size() || listing[next] == '\x1A') {
                more = false;
                break;
            }
            char c = listing[next++];
            if (c == '\r')
                continue;
            line[size++] = c;
            if (c == '\n' || size == 255)
                break;
        }
        // Empty only at the end of the input; leaving here also keeps line[size - 1] below in
        // bounds.
        if (size == 0)
            break;
        // A full 255 characters count as finished even without an LF.
        bool unfinished = size < 255 && line[size - 1] != '\n';
        if (read_failed && unfinished && !more)
            break;
        line[size] = '\0';

        char name[256], symbol_class[256], value[256];
        if (std::sscanf(line, "%255s %255s %255s", name, symbol_class, value) == 3 &&
            is_class_word(symbol_class))
            definitions += std::string("DEF ") + name + " " + value + "\r\n";
    }
    return definitions;
}
