#pragma once

#include <cstdint>

namespace halvenmoor {

// The processor's cycle count (the time-stamp counter on x86-64; steady-clock nanoseconds
// elsewhere), as a double: high half x 2^32 + low half.
double read_cycle_counter();

}  // namespace halvenmoor
