#pragma once

#include <chrono>
#include <cstdint>

namespace halvenmoor {

// The processor's cycle count (the time-stamp counter on x86-64; steady-clock nanoseconds
// elsewhere), as a double: high half x 2^32 + low half.
double read_cycle_counter();

// CPU time used so far by the calling thread, and by all threads of the process together
// (0 where the system cannot tell).
std::chrono::nanoseconds thread_cpu_time();
std::chrono::nanoseconds process_cpu_time();

}  // namespace halvenmoor
