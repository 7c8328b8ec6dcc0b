#pragma once

// Loops built a second time in AVX's encoding, for processors that have it: three-operand
// forms without register copies, and one rounding instruction for a floor. The operations
// and their rounding stay those of the SSE2 build (AVX brings no fused multiply-add), so the
// bits are the same. HALVENMOOR_AVX_CLONE marks such a copy; everything it calls is inlined
// into it, so that the callees are built in that encoding too.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_AVX_ENCODING 1
#define HALVENMOOR_AVX_CLONE __attribute__((target("avx"), flatten))

namespace halvenmoor {

// Whether the processor runs AVX instructions (looked up once).
inline bool cpu_has_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

}  // namespace halvenmoor
#endif
