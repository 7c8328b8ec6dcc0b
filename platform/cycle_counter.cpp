/*
 * Keeps no state of its own: the tick count comes from the processor or the steady clock, and both
 * CPU times go through one helper that differs only in the clock it is given.
 */
#include "cycle_counter.h"

#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace halvenmoor {

double read_cycle_counter() {
#if defined(__x86_64__) || defined(__i386__)
    const uint64_t t = __rdtsc();
#else
    const uint64_t t =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
#endif
    // Each half converts exactly, so rounding can happen only in the sum, above 2^53. A count of
    // 2^32 + 5 has halves 1 and 5 and gives 4294967301.0.
    return static_cast<double>(static_cast<uint32_t>(t >> 32)) * 4294967296.0 +
           static_cast<double>(static_cast<uint32_t>(t));
}

namespace {
std::chrono::nanoseconds cpu_clock(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return std::chrono::nanoseconds{0};
    return std::chrono::seconds{t.tv_sec} + std::chrono::nanoseconds{t.tv_nsec};
}
}  // namespace

std::chrono::nanoseconds thread_cpu_time() {
    return cpu_clock(CLOCK_THREAD_CPUTIME_ID);
}

std::chrono::nanoseconds process_cpu_time() {
    return cpu_clock(CLOCK_PROCESS_CPUTIME_ID);
}

}  // namespace halvenmoor
