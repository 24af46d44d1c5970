// libFuzzer target: convert_listing must write exactly what the plain
// reference converter writes, for any bytes. The fuzz build reads the listing
// in small blocks, so that every input crosses many block edges.
#include "convert_listing.h"
#include "reference_converter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string convert_in_memory(std::string& listing)
{
    std::FILE* in = listing.empty() ? std::fopen("/dev/null", "rb")
                                    : fmemopen(listing.data(), listing.size(), "rb");
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&bytes, &size);
    if (!in || !out)
        std::abort();
    ConversionErrors errors = convert_listing(in, out);
    if (errors.read_error != 0 || errors.write_error != 0 || std::fclose(in) != 0 ||
        std::fclose(out) != 0)
        std::abort();
    std::string definitions(bytes, size);
    std::free(bytes);
    return definitions;
}

// Every line is "DEF name value" with CR LF, and nothing else stands there.
bool well_formed(const std::string& definitions)
{
    std::size_t start = 0;
    while (start < definitions.size()) {
        std::size_t end = definitions.find("\r\n", start);
        if (end == std::string::npos || definitions.compare(start, 4, "DEF ") != 0)
            return false;
        start = end + 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string listing(reinterpret_cast<const char*>(data), size);
    std::string expected = reference_convert(listing);
    std::string actual = convert_in_memory(listing);
    if (actual != expected || !well_formed(actual))
        std::abort();
    return 0;
}
