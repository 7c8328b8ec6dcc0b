#pragma once

// exp and log for per-sample loops, with the C library's results bit for bit.
//
// glibc's exp and log entry points are wrappers: each calls the library's own exp or log and
// then checks the result, only to set errno on overflow, underflow or a pole, and returns the
// value unchanged. Per sample that second call and its check cost about as much as a
// third of the computation. On x86-64 glibc the computing functions are still exported
// under their long-standing names __exp_finite and __log_finite (version GLIBC_2.15, kept
// for programs built against older headers); bound to those, a loop gets the same values
// without the wrappers. Elsewhere these are std::exp and std::log. Nothing here reads
// errno.

#include <cmath>

#if defined(__GLIBC__) && defined(__x86_64__) && !defined(HALVENMOOR_NO_DIRECT_LIBM)
extern "C" double halvenmoor_exp_direct(double);
extern "C" double halvenmoor_log_direct(double);
__asm__(".symver halvenmoor_exp_direct, __exp_finite@GLIBC_2.15");
__asm__(".symver halvenmoor_log_direct, __log_finite@GLIBC_2.15");
#define HALVENMOOR_DIRECT_LIBM 1
#endif

namespace halvenmoor {

inline double exp_value(double x) {
#if defined(HALVENMOOR_DIRECT_LIBM)
    return halvenmoor_exp_direct(x);
#else
    return std::exp(x);
#endif
}

inline double log_value(double x) {
#if defined(HALVENMOOR_DIRECT_LIBM)
    return halvenmoor_log_direct(x);
#else
    return std::log(x);
#endif
}

}  // namespace halvenmoor
