// Throughput of convert_listing on in-memory listings of a few shapes.
#include "convert_listing.h"
#include "listing_shapes.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// At the default block size of 128 KiB this takes 123 reads, so carrying unfinished pieces across
// block edges is part of what is timed.
constexpr std::size_t listing_size = 16 * 1000 * 1000;

void convert_shape(benchmark::State& state, ListingShape shape)
{
    std::string listing;
    // Built before the loop, so the cost of making the text is not measured.
    make_listing(shape, listing_size, listing);
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (!sink) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        // Each pass needs a fresh stream, because the conversion reads from the current position
        // to the end.
        std::FILE* source = fmemopen(listing.data(), listing.size(), "rb");
        convert_listing(source, sink);
        std::fclose(source);
    }
    std::fclose(sink);
    // Uses the real size, since the last unit appended can take the listing past listing_size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listing.size()));
}

}  // namespace

BENCHMARK_CAPTURE(convert_shape, realistic, ListingShape::realistic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_shape, symbols, ListingShape::symbols)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_shape, long_lines, ListingShape::long_lines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert_shape, cr_only, ListingShape::cr_only)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
