#pragma once

#include <cstdint>

namespace halvenmoor {

// The sample loops of the signal graph: a machine's inputs summed into its buffer, the
// master's mix and its conversion to 16-bit samples. With SSE2 each runs four samples at a
// time with the operations of the plain forms below (products of two floats, exact in double
// precision, rounded once; sums formed in double precision and rounded to single), so the
// bits are theirs.

// out[j] = in[j] x gain (the float product).
void scale_samples(float* out, const float* in, float gain, int count);
// out[j] = out[j] + in[j] x gain, formed in double precision and rounded to single.
void add_scaled_samples(float* out, const float* in, float gain, int count);
// The same on interleaved stereo frames, left samples by `left`, right ones by `right`.
void add_panned_frames(float* out, const float* in, float left, float right, int frames);
// mix[j] = mix[j] x 3 (the master's output factor), and out[j] that value clipped to the
// 16-bit range and truncated toward zero (0 for a NaN).
void scale_to_output(float* mix, int16_t* out, int count);

// The plain forms: one sample at a time, as references for the tests.
namespace plain {
void scale_samples(float* out, const float* in, float gain, int count);
void add_scaled_samples(float* out, const float* in, float gain, int count);
void add_panned_frames(float* out, const float* in, float left, float right, int frames);
void scale_to_output(float* mix, int16_t* out, int count);
}  // namespace plain

#if defined(__SSE2__)
// The SSE2 forms of the sums, and where the processor has AVX (available()) the AVX forms,
// four samples in the four double lanes of a register; the functions above take the widest
// there is. Declared for the tests, which compare each with the plain form.
namespace sse2 {
void add_scaled_samples(float* out, const float* in, float gain, int count);
void add_panned_frames(float* out, const float* in, float left, float right, int frames);
}  // namespace sse2
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_MIX_AVX 1
namespace avx {
bool available();
void add_scaled_samples(float* out, const float* in, float gain, int count);
void add_panned_frames(float* out, const float* in, float left, float right, int frames);
}  // namespace avx
#endif
#endif

}  // namespace halvenmoor
