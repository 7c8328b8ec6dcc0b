#include "denormals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace halvenmoor {

// Not inlined, so that no arithmetic of the caller moves across the mode switch.
__attribute__((noinline)) void flush_denormals_to_zero() {
#if defined(__x86_64__) || defined(__i386__)
    // FTZ is bit 15, DAZ bit 6 of MXCSR.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#elif defined(__aarch64__)
    unsigned long fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= (1ul << 24);  // FZ
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
}

}  // namespace halvenmoor
