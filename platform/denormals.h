#pragma once

namespace halvenmoor {

// Flushes denormal floats to zero on the calling thread (FTZ and DAZ on x86-64, FZ on
// AArch64), so that every thread that renders produces the same bytes, fast.
void flush_denormals_to_zero();

}  // namespace halvenmoor
