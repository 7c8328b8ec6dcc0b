#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace halvenmoor {

// The one figure the machine benchmarks report: nanoseconds of processing per output frame,
// under the counter name "ns_per_frame". `frames` is the number of output frames that all
// iterations of the benchmark processed together.
inline void set_ns_per_frame(benchmark::State& state, double frames) {
    state.counters["ns_per_frame"] = benchmark::Counter(
        frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace halvenmoor
