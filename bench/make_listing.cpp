// make_listing SHAPE KILOBYTES FILE: writes a listing for timing symdef.
#include "listing_shapes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    // A shape can be asked for only if it is listed here, by the name shape_name gives it.
    const ListingShape shapes[] = {ListingShape::realistic, ListingShape::symbols,
                                   ListingShape::long_lines, ListingShape::cr_only};
    if (argc == 4) {
        for (ListingShape shape : shapes) {
            if (std::strcmp(argv[1], shape_name(shape)) != 0)
                continue;
            std::string listing;
            // A kilobyte is 1000 bytes here: 16000 asks for the benchmark's size.
            make_listing(shape, std::strtoul(argv[2], nullptr, 10) * 1000, listing);
            std::FILE* file = std::fopen(argv[3], "wb");
            // The close is checked too, as buffered bytes may reach the file only then.
            if (!file || std::fwrite(listing.data(), 1, listing.size(), file) != listing.size() ||
                std::fclose(file) != 0) {
                std::perror(argv[3]);
                return 1;
            }
            return 0;
        }
    }
    // Reached on a wrong argument count or an unknown shape; status 2 sets this apart from a file
    // failure's 1.
    std::fputs("usage: make_listing realistic|symbols|long_lines|cr_only KILOBYTES FILE\n", stderr);
    return 2;
}
