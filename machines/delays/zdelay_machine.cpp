#include "zdelay_machine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/denormal.h"
#include "dsp/float_to_int.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(HALVENMOOR_AVX_ENCODING)
#include <immintrin.h>
#endif

namespace halvenmoor {
namespace {

using Offset = ZdelayMachine::Offset;

constexpr uint32_t kRingMask = ZdelayMachine::kRingFrames - 1;
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// 2 pi / 44100: radians per frame for 1 Hz.
constexpr double kPhaseStepPerHz = 0.00014247585730565955;
// pi / 64 radians per step of stereo_phase.
constexpr double kStereoStep = 0.04908738521234052;
// Exponent per step of delay_length: 65535 steps span 2^0 to about 2^17 frames.
constexpr double kDelayExponentStep = 0.00025939664906765955;
// Per-frame decay of the glide deviation: a time constant of 3000 frames (about 68 ms).
constexpr double kGlideDecay = 0.9996667222160499;  // exp(-1/3000)
// Below this deviation (at a chunk start) the glide is over.
constexpr double kGlideEnd = 0.001;
// The feedback saturator limits softly at twice the 16-bit full scale.
constexpr double kSaturation = 65536.0;

// Byte to a signed gain 10^(-scale x x^2), i.e. -20 x scale x x^2 dB, with x = (128 - p)/64
// above 64 (128 gives +1; bytes above 128 mirror those below it) and x = p/64 with negative
// polarity below 64 (0 gives -1). 64 gives exactly 0.
float squared_law_gain(uint8_t p, double scale) {
    if (p == 64) return 0.0f;
    if (p > 64) {
        const double x = (128 - p) / 64.0;
        return static_cast<float>(std::pow(10.0, -scale * x * x));
    }
    const double x = p / 64.0;
    return static_cast<float>(-std::pow(10.0, -scale * x * x));
}

// 10^((v x 0.02 - 2) x 1.5) Hz.
constexpr ParamUnit kLfoRate{ParamQuantity::frequency,
                             [](uint16_t v, const UnitContext&) {
                                 return std::pow(10.0, (v * 0.02 - 2.0) * 1.5);
                             },
                             0, 254};
// Depth v x 0.00025.
constexpr ParamUnit kDepth{
    ParamQuantity::share, [](uint16_t v, const UnitContext&) { return v * 0.025; }, 0, 65534};
// 2^(v / 3855.1) frames.
constexpr ParamUnit kDelayLength{ParamQuantity::time,
                                 [](uint16_t v, const UnitContext&) {
                                     return frames_ms(std::exp2(v * kDelayExponentStep));
                                 },
                                 0, 65534};
// The squared-law gains of the feedback (-24 x^2 dB) and the echoes (-60 x^2 dB); above
// 128 they mirror those below.
constexpr ParamUnit kFeedback{ParamQuantity::share,
                              [](uint16_t v, const UnitContext&) {
                                  return squared_law_gain(static_cast<uint8_t>(v), 1.2) * 100.0;
                              },
                              0, 128};
constexpr ParamUnit kWet{ParamQuantity::share,
                         [](uint16_t v, const UnitContext&) {
                             return squared_law_gain(static_cast<uint8_t>(v), 3.0) * 100.0;
                         },
                         0, 128};
// v/127, in dB.
constexpr ParamUnit kDry{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return gain_db(v / 127.0); }, 1,
    254};

constexpr ParamField kFields[] = {
    {"lfo_rate", Offset::lfo_rate, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kLfoRate},
    {"lfo_depth", Offset::lfo_depth, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {}, ParamKind::plain,
     &kDepth},
    {"stereo_phase", Offset::stereo_phase, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"delay_length", Offset::delay_length, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {},
     ParamKind::plain, &kDelayLength},
    {"feedback", Offset::feedback, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kFeedback},
    {"dry", Offset::dry, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kDry},
    {"wet", Offset::wet, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kWet},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= ZdelayMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= ZdelayMachine::kTrackBytes);

// tanh(u) from the [9/8] Pade approximant, the eighth convergent of Lambert's continued
// fraction u / (1 + u^2 / (3 + u^2 / (5 + ...))): within 2 ulp of tanh for |u| <= 1, which
// covers every sample up to twice the 16-bit full scale. Beyond that std::tanh. Inline, it
// costs a fraction of a library call, whose register spills dominate the frame loop.
inline double tanh_near_zero(double u) {
    if (!(std::fabs(u) <= 1.0)) return std::tanh(u);
    const double z = u * u;
    const double p = 34459425.0 + z * (4729725.0 + z * (135135.0 + z * (990.0 + z)));
    const double q = 34459425.0 + z * (16216200.0 + z * (945945.0 + z * (13860.0 + z * 45.0)));
    return u * p / q;
}

// Soft limit at +-kSaturation.
inline double soft_limit(double x) {
    return kSaturation * tanh_near_zero(x / kSaturation);
}

}  // namespace

const ParamLayout ZdelayMachine::kParamLayout = kLayout;

double ZdelayMachine::saturate(double x) {
    return soft_limit(x);
}

// A bent triangle, not dsp/lfo.h's sine, so that piece does not serve here.
double ZdelayMachine::lfo_shape(double x) {
    double a = std::fabs(x + kPi / 2.0);
    while (a > kTwoPi) a -= kTwoPi;
    const double u = a < kPi ? a / kPi : (kTwoPi - a) / kPi;
    const double c = 1.0 - std::pow(1.0 - u, 1.3);
    return 2.0 * c * c - 1.0;
}

void ZdelayMachine::init(std::span<const uint8_t> /*init_data*/) {
    ring.fill(0.0f);
    zero_frames = kRingFrames;
    write_pos = 0;
    phase = 0.0;
    stereo_offset = 0.0;
}

void ZdelayMachine::tick() {
    const uint8_t* p = global_params;
    if (p[Offset::lfo_rate] != 0xFF) {
        const double hz = std::pow(10.0, (p[Offset::lfo_rate] * 0.02 - 2.0) * 1.5);
        phase_step = hz * kPhaseStepPerHz;
    }
    if (read_u16(p + Offset::lfo_depth) != 0xFFFF)
        depth = read_u16(p + Offset::lfo_depth) * 0.00025;
    if (p[Offset::stereo_phase] != 0xFF) stereo_target = p[Offset::stereo_phase] * kStereoStep;
    if (read_u16(p + Offset::delay_length) != 0xFFFF) {
        const double length = std::exp2(read_u16(p + Offset::delay_length) * kDelayExponentStep);
        // Keeps the effective delay Q x D where it is; the glide then moves it to the new D.
        glide = glide * delay_length / length;
        delay_length = length;
    }
    if (p[Offset::feedback] != 0xFF) feedback = squared_law_gain(p[Offset::feedback], 1.2);
    if (p[Offset::dry] != 0xFF) dry = static_cast<float>(p[Offset::dry]) * (1.0f / 127.0f);
    if (p[Offset::wet] != 0xFF) wet = squared_law_gain(p[Offset::wet], 3.0);
}

// The glide deviation R = Q - 1 at a chunk start, in single precision; 0 once the glide is
// over.
float ZdelayMachine::glide_deviation() const {
    const float r = static_cast<float>(glide - 1.0);
    return std::fabs(r) < kGlideEnd ? 0.0f : r;
}

bool ZdelayMachine::process(float* buffer, int frames, bool has_input) {
    if (!has_input) {
        std::fill_n(buffer, 2 * frames, 0.0f);
        // With a silent ring and silent interpolator memories, every read is zero and
        // every write is zero, so rendering would change nothing but the LFO, the stereo
        // offset, the glide and the write position: move those on and report silence.
        if (zero_frames >= kRingFrames && memory_left == 0.0f && memory_right == 0.0f) {
            skip_silent_block(frames);
            return false;
        }
    }
#if defined(HALVENMOOR_AVX_ENCODING)
    if (cpu_has_avx() && !narrow_passes) return render_chunks_avx(buffer, frames);
#endif
    return render_chunks(buffer, frames);
}

bool ZdelayMachine::render_chunks(float* buffer, int frames) {
    bool any = false;
    for (int start = 0; start < frames; start += kChunkFrames) {
        const int n = std::min(kChunkFrames, frames - start);
        any |= render_chunk(buffer + 2 * start, n);
    }
    return any;
}

#if defined(HALVENMOOR_AVX_ENCODING)
// render_chunks in AVX's encoding, the frame loops inlined into it.
bool ZdelayMachine::render_chunks_avx(float* buffer, int frames) {
    return render_chunks(buffer, frames);
}
#endif

// Does for a block of silence exactly what rendering it would do to the state.
void ZdelayMachine::skip_silent_block(int frames) {
    for (int start = 0; start < frames; start += kChunkFrames) {
        const int n = std::min(kChunkFrames, frames - start);
        phase = std::fmod(phase, kTwoPi);
        stereo_offset += (stereo_target - stereo_offset) * 0.01;
        phase += n * phase_step;
        float r = glide_deviation();
        if (r != 0.0f) {
            for (int i = 0; i < n; ++i) r = static_cast<float>(r * kGlideDecay);
        }
        glide = 1.0 + r;
    }
    write_pos = static_cast<int32_t>((static_cast<uint32_t>(write_pos) + frames) & kRingMask);
}

ZdelayMachine::ChunkStart ZdelayMachine::begin_chunk(int frames) {
    phase = std::fmod(phase, kTwoPi);
    // The offset's smoother adds a step in double precision; dsp/one_pole.h's y·a + x·b in
    // single precision would round otherwise.
    stereo_offset += (stereo_target - stereo_offset) * 0.01;

    // Base delay of each channel, delta0 = 1 + m x (D - 0.999) frames with the modulation
    // factor m = shape x d + (1 - d), at both ends of the chunk; linear in between.
    const double keep = 1.0 - depth;
    const double span = delay_length - 0.999;
    ChunkStart c;
    c.left = 1.0 + (shape_at(phase, end_left_) * depth + keep) * span;
    c.right = 1.0 + (shape_at(phase + stereo_offset, end_right_) * depth + keep) * span;
    phase += frames * phase_step;
    end_left_ = {phase, shape(phase)};
    end_right_ = {phase + stereo_offset, shape(phase + stereo_offset)};
    c.left_step = (1.0 + (end_left_.y * depth + keep) * span - c.left) / frames;
    c.right_step = (1.0 + (end_right_.y * depth + keep) * span - c.right) / frames;
    c.glide = glide_deviation();
    return c;
}

namespace {

// The gains of a block, as the frame loops use them.
struct Gains {
    double feedback, wet, dry;
};

// One channel c of ring frame w: allpass read at `delay` frames back, saturated write into
// frame w, output into *sample. Returns the value written to the ring. (The read goes
// through an allpass interpolator, not the straight line of dsp/delay_line.h, which would
// give other samples.)
inline float run_channel(float* ring, uint32_t w, int c, double delay, float& memory, float* sample,
                         const Gains& g, bool& any) {
    const double whole = std::floor(delay);
    const double f = delay - whole;  // 0 <= f < 1
    // A delay can lie ahead of the write position (negative) or past the ring; frame
    // numbers wrap modulo the ring length either way.
    const uint32_t k = static_cast<uint32_t>(trunc_to_i64(whole));
    const uint32_t newer = (w - k) & kRingMask;
    const uint32_t older = (newer - 1) & kRingMask;
    const double a = (1.0 - f) / (1.0 + f);
    double y = a * ring[2 * newer + c] + ring[2 * older + c] - a * memory;
    memory = static_cast<float>(y);  // the memory keeps the unflushed value
    if (is_zero_or_denormal(static_cast<float>(y))) y = 0.0;
    float in = *sample;
    if (is_zero_or_denormal(in)) in = 0.0f;
    const float stored = static_cast<float>(soft_limit(in + y * g.feedback));
    ring[2 * w + c] = stored;
    const float out = static_cast<float>(y * g.wet + in * g.dry);
    *sample = out;
    any |= out != 0.0f;
    return stored;
}

// Both channels of one frame, left first, the plain way; counts the run of silent frames.
inline void run_frame(float* ring, uint32_t w, double left, double right, float& memory_left,
                      float& memory_right, float* frame, const Gains& g, bool& any,
                      int32_t& zeros) {
    const float stored_left = run_channel(ring, w, 0, left, memory_left, frame, g, any);
    const float stored_right = run_channel(ring, w, 1, right, memory_right, frame + 1, g, any);
    zeros = (stored_left == 0.0f && stored_right == 0.0f)
                ? std::min(zeros + 1, ZdelayMachine::kRingFrames)
                : 0;
}

}  // namespace

bool ZdelayMachine::render_chunk_plain(float* buffer, int frames) {
    const ChunkStart c = begin_chunk(frames);
    double left = c.left, right = c.right;
    float r = c.glide;
    const Gains g{feedback, wet, dry};
    uint32_t w = static_cast<uint32_t>(write_pos);
    int32_t zeros = zero_frames;
    bool any = false;
    for (int i = 0; i < frames; ++i) {
        r = static_cast<float>(r * kGlideDecay);
        const double bend = 1.0 + r;
        run_frame(ring.data(), w, left * bend, right * bend, memory_left, memory_right,
                  &buffer[2 * i], g, any, zeros);
        left += c.left_step;
        right += c.right_step;
        w = (w + 1) & kRingMask;
    }
    glide = 1.0 + r;
    write_pos = static_cast<int32_t>(w);
    zero_frames = zeros;
    return any;
}

#if defined(__SSE2__)
namespace {

// Two floats to memory.
inline void store_two(float* p, __m128 x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(x));
}

// Whether both lanes' delays fit an int32 (so that the truncation below is exact); false
// for a NaN.
inline bool fits_int32(__m128d delay) {
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), delay);
    return _mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(2147483648.0))) == 3;
}

// run_channel's read position and interpolator coefficient for both lanes of a delay that
// fits_int32: k = floor(delay) (the truncation, one less where it lies above the delay),
// f = delay - k and a = (1 - f)/(1 + f). Gives a; newer_l and newer_r are the ring frames
// w - k of each channel.
inline __m128d read_position(__m128d delay, uint32_t w, uint32_t& newer_l, uint32_t& newer_r) {
    const __m128d one = _mm_set1_pd(1.0);
    const __m128i t = _mm_cvttpd_epi32(delay);
    const __m128d td = _mm_cvtepi32_pd(t);
    const __m128d above = _mm_cmpgt_pd(td, delay);
    const __m128d f = _mm_sub_pd(delay, _mm_sub_pd(td, _mm_and_pd(above, one)));
    const __m128i k =
        _mm_add_epi32(t, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(2, 0, 2, 0)));
    newer_l = (w - static_cast<uint32_t>(_mm_cvtsi128_si32(k))) & kRingMask;
    newer_r = (w - static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(k, 1)))) & kRingMask;
    return _mm_div_pd(_mm_sub_pd(one, f), _mm_add_pd(one, f));
}

// The allpass read of both channels, y = a newer + older - a memory; the memory takes y
// (unflushed) and the result is flushed where its single-precision form is zero or denormal.
inline __m128d allpass(const float* ring, __m128d a, uint32_t newer_l, uint32_t newer_r,
                       __m128d& memory) {
    const uint32_t older_l = (newer_l - 1) & kRingMask;
    const uint32_t older_r = (newer_r - 1) & kRingMask;
    const __m128d newer = _mm_set_pd(ring[2 * newer_r + 1], ring[2 * newer_l]);
    const __m128d older = _mm_set_pd(ring[2 * older_r + 1], ring[2 * older_l]);
    const __m128d y = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(a, newer), older), _mm_mul_pd(a, memory));
    const __m128 y_float = _mm_cvtpd_ps(y);
    memory = _mm_cvtps_pd(y_float);
    return flush_lanes(y, y_float);
}

// A frame's two input samples, zero or denormal ones replaced by 0.
inline __m128d flushed_input(const float* frame) {
    const __m128 in = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame)));
    return _mm_cvtps_pd(_mm_andnot_ps(_mm_castsi128_ps(zero_or_denormal_lanes(in)), in));
}

// soft_limit on both lanes: within +-kSaturation the Pade form of tanh_near_zero, lane by lane
// in its order of operations; beyond it the library's tanh.
inline __m128d soft_limit_lanes(__m128d x) {
    const __m128d u = _mm_mul_pd(x, _mm_set1_pd(1.0 / kSaturation));  // exact: a power of two
    const __m128d z = _mm_mul_pd(u, u);
    auto c = [](double v) { return _mm_set1_pd(v); };
    const __m128d p = _mm_add_pd(
        c(34459425.0),
        _mm_mul_pd(z,
                   _mm_add_pd(c(4729725.0),
                              _mm_mul_pd(z, _mm_add_pd(c(135135.0),
                                                       _mm_mul_pd(z, _mm_add_pd(c(990.0), z)))))));
    const __m128d q = _mm_add_pd(
        c(34459425.0),
        _mm_mul_pd(
            z, _mm_add_pd(
                   c(16216200.0),
                   _mm_mul_pd(z, _mm_add_pd(c(945945.0),
                                            _mm_mul_pd(z, _mm_add_pd(c(13860.0),
                                                                     _mm_mul_pd(z, c(45.0)))))))));
    __m128d limited = _mm_mul_pd(c(kSaturation), _mm_div_pd(_mm_mul_pd(u, p), q));
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), u);
    const int inside = _mm_movemask_pd(_mm_cmple_pd(magnitude, c(1.0)));
    if (inside != 3) {
        double lane[2], unit[2];
        _mm_storeu_pd(lane, limited);
        _mm_storeu_pd(unit, u);
        for (int j = 0; j < 2; ++j) {
            if ((inside & (1 << j)) == 0) lane[j] = kSaturation * std::tanh(unit[j]);
        }
        limited = _mm_loadu_pd(lane);
    }
    return limited;
}

// The run of silent frames after a frame whose stored samples are `stored`.
inline int32_t count_zeros(int32_t zeros, __m128 stored) {
    return (_mm_movemask_ps(_mm_cmpeq_ps(stored, _mm_setzero_ps())) & 3) == 3
               ? std::min(zeros + 1, ZdelayMachine::kRingFrames)
               : 0;
}

#if defined(HALVENMOOR_AVX_ENCODING)
// Four lanes of v.
__attribute__((target("avx"))) inline __m256d four(double v) {
    return _mm256_set1_pd(v);
}

// soft_limit_lanes on four lanes (two frames), each lane with the same operations.
__attribute__((target("avx"))) inline __m256d soft_limit_quad(__m256d x) {
    const __m256d u = _mm256_mul_pd(x, _mm256_set1_pd(1.0 / kSaturation));
    const __m256d z = _mm256_mul_pd(u, u);
    const __m256d p = _mm256_add_pd(
        four(34459425.0),
        _mm256_mul_pd(
            z,
            _mm256_add_pd(
                four(4729725.0),
                _mm256_mul_pd(z, _mm256_add_pd(four(135135.0),
                                               _mm256_mul_pd(z, _mm256_add_pd(four(990.0), z)))))));
    const __m256d q = _mm256_add_pd(
        four(34459425.0),
        _mm256_mul_pd(
            z, _mm256_add_pd(
                   four(16216200.0),
                   _mm256_mul_pd(
                       z, _mm256_add_pd(
                              four(945945.0),
                              _mm256_mul_pd(z, _mm256_add_pd(four(13860.0),
                                                             _mm256_mul_pd(z, four(45.0)))))))));
    __m256d limited = _mm256_mul_pd(four(kSaturation), _mm256_div_pd(_mm256_mul_pd(u, p), q));
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), u);
    const int inside = _mm256_movemask_pd(_mm256_cmp_pd(magnitude, four(1.0), _CMP_LE_OS));
    if (inside != 15) {
        double lane[4], unit[4];
        _mm256_storeu_pd(lane, limited);
        _mm256_storeu_pd(unit, u);
        for (int j = 0; j < 4; ++j) {
            if ((inside & (1 << j)) == 0) lane[j] = kSaturation * std::tanh(unit[j]);
        }
        limited = _mm256_loadu_pd(lane);
    }
    return limited;
}

// The saturated writes of a run of n frames from ring frame w on, whose values before the
// saturation are `values` (left, right per frame), two frames at a time; returns the run of
// silent frames after the last.
__attribute__((target("avx"))) int32_t write_run_avx(const double* values, float* ring, uint32_t w,
                                                     int n, int32_t zeros) {
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m128 stored = _mm256_cvtpd_ps(soft_limit_quad(_mm256_loadu_pd(values + 2 * i)));
        const __m128 second = _mm_movehl_ps(stored, stored);
        store_two(ring + 2 * ((w + static_cast<uint32_t>(i)) & kRingMask), stored);
        zeros = count_zeros(zeros, stored);
        store_two(ring + 2 * ((w + static_cast<uint32_t>(i) + 1) & kRingMask), second);
        zeros = count_zeros(zeros, second);
    }
    for (; i < n; ++i) {
        const __m128 stored = _mm_cvtpd_ps(soft_limit_lanes(_mm_loadu_pd(values + 2 * i)));
        store_two(ring + 2 * ((w + static_cast<uint32_t>(i)) & kRingMask), stored);
        zeros = count_zeros(zeros, stored);
    }
    return zeros;
}

// render_passes' first pass without a glide (the factor 1 + r is 1, and x 1 changes no
// bits), two frames at a time in the four lanes of a register (frame i's left and right,
// then frame i + 1's): each lane's delay, floor, coefficient, ring frames and cut test are
// those of read_position and render_passes' position, with the floor taken directly instead
// of through the truncation and its correction, which gives the same whole numbers. Does
// the first `frames - frames % 2` frames; returns false when a delay does not fit an int32.
__attribute__((target("avx"))) bool positions_avx(__m128d& delay0, __m128d step, uint32_t w0,
                                                  int frames, double* coefficient, uint32_t* newer,
                                                  uint32_t* distance, uint32_t& cut) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m128i mask = _mm_set1_epi32(static_cast<int>(kRingMask));
    const __m128i start = _mm_set1_epi32(static_cast<int>(w0));
    __m128i u = _mm_set_epi32(1, 1, 0, 0);  // the frame numbers of the four lanes
    const __m128i two = _mm_set1_epi32(2);
    __m128i cuts = _mm_setzero_si128();
    for (int i = 0; i + 2 <= frames; i += 2) {
        const __m128d first = delay0;
        const __m128d second = _mm_add_pd(first, step);
        delay0 = _mm_add_pd(second, step);
        const __m256d delay = _mm256_insertf128_pd(_mm256_castpd128_pd256(first), second, 1);
        const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), delay);
        if (_mm256_movemask_pd(
                _mm256_cmp_pd(magnitude, _mm256_set1_pd(2147483648.0), _CMP_LT_OQ)) != 15) {
            return false;
        }
        const __m256d whole = _mm256_round_pd(delay, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256d f = _mm256_sub_pd(delay, whole);
        _mm256_storeu_pd(coefficient + 2 * i,
                         _mm256_div_pd(_mm256_sub_pd(one, f), _mm256_add_pd(one, f)));
        const __m128i k = _mm256_cvttpd_epi32(whole);
        const __m128i w = _mm_and_si128(_mm_add_epi32(start, u), mask);
        const __m128i n = _mm_and_si128(_mm_sub_epi32(w, k), mask);
        const __m128i d = _mm_and_si128(_mm_sub_epi32(n, start), mask);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(newer + 2 * i), n);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(distance + 2 * i), d);
        // d <= u, unsigned, on frames after the first.
        const __m128i within = _mm_cmpeq_epi32(_mm_min_epu32(d, u), d);
        cuts =
            _mm_or_si128(cuts, _mm_andnot_si128(_mm_cmpeq_epi32(u, _mm_setzero_si128()), within));
        u = _mm_add_epi32(u, two);
    }
    cut |= static_cast<uint32_t>(_mm_movemask_epi8(cuts) != 0);
    return true;
}
#endif

}  // namespace
#endif

bool ZdelayMachine::render_chunk(float* buffer, int frames) {
#if defined(__SSE2__)
    if (!plain_loop) {
        const ChunkStart c = begin_chunk(frames);
        bool any = false;
        if (render_passes(c, buffer, frames, any)) return any;
        return render_lanes(c, buffer, frames);
    }
#endif
    return render_chunk_plain(buffer, frames);
}

#if defined(__SSE2__)
// The plain loop's arithmetic with the left channel in lane 0 of each register and the right
// in lane 1: every operation is the one the plain loop does on each channel, in the same
// order and precision, so the bits are the same. A frame whose delay does not fit an int32
// (a glide from a far longer delay, or a NaN) runs the plain way.
bool ZdelayMachine::render_lanes(const ChunkStart& c, float* buffer, int frames) {
    float r = c.glide;
    const Gains g{feedback, wet, dry};
    float* const ring_data = ring.data();
    uint32_t w = static_cast<uint32_t>(write_pos);
    int32_t zeros = zero_frames;
    bool any = false;

    const __m128d fb = _mm_set1_pd(g.feedback), wet_gain = _mm_set1_pd(g.wet);
    const __m128d dry_gain = _mm_set1_pd(g.dry);
    __m128d delay0 = _mm_set_pd(c.right, c.left);
    const __m128d step = _mm_set_pd(c.right_step, c.left_step);
    __m128d memory = _mm_set_pd(memory_right, memory_left);
    int any_bits = 0;

    for (int i = 0; i < frames; ++i) {
        r = static_cast<float>(r * kGlideDecay);
        const __m128d delay = _mm_mul_pd(delay0, _mm_set1_pd(1.0 + r));
        float* const frame = buffer + 2 * i;
        if (!fits_int32(delay)) {
            double d[2], m[2];
            _mm_storeu_pd(d, delay);
            _mm_storeu_pd(m, memory);
            float ml = static_cast<float>(m[0]), mr = static_cast<float>(m[1]);
            run_frame(ring_data, w, d[0], d[1], ml, mr, frame, g, any, zeros);
            memory = _mm_set_pd(mr, ml);
        } else {
            uint32_t newer_l, newer_r;
            const __m128d a = read_position(delay, w, newer_l, newer_r);
            const __m128d y = allpass(ring_data, a, newer_l, newer_r, memory);
            const __m128d in = flushed_input(frame);
            const __m128 stored = _mm_cvtpd_ps(soft_limit_lanes(_mm_add_pd(in, _mm_mul_pd(y, fb))));
            store_two(ring_data + 2 * w, stored);
            const __m128 out =
                _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(y, wet_gain), _mm_mul_pd(in, dry_gain)));
            store_two(frame, out);
            any_bits |= _mm_movemask_ps(_mm_cmpneq_ps(out, _mm_setzero_ps()));
            zeros = count_zeros(zeros, stored);
        }
        delay0 = _mm_add_pd(delay0, step);
        w = (w + 1) & kRingMask;
    }
    double m[2];
    _mm_storeu_pd(m, memory);
    memory_left = static_cast<float>(m[0]);
    memory_right = static_cast<float>(m[1]);
    glide = 1.0 + r;
    write_pos = static_cast<int32_t>(w);
    zero_frames = zeros;
    return any || (any_bits & 3) != 0;
}

// render_lanes's arithmetic in three passes, so that frames need not wait for one another:
// first every frame's read positions and interpolator coefficients; then, in runs of frames
// that read nothing the run itself writes, the allpass reads (the interpolator memory makes
// them sequential) with the outputs, and then the saturated writes of the run. Where a delay
// is shorter than the run would be, runs are cut short (down to single frames for delays
// under two frames). Returns false, having changed nothing, when a delay does not fit an
// int32; render_lanes then renders the chunk.
bool ZdelayMachine::render_passes(const ChunkStart& c, float* buffer, int frames, bool& any) {
    alignas(16) std::array<double, 2 * kChunkFrames> coefficient;
    std::array<uint32_t, 2 * kChunkFrames> newer;     // left, right per frame
    std::array<uint32_t, 2 * kChunkFrames> distance;  // newer - w0, wrapped to the ring
    const uint32_t w0 = static_cast<uint32_t>(write_pos);
    float r = c.glide;
    __m128d delay0 = _mm_set_pd(c.right, c.left);
    const __m128d step = _mm_set_pd(c.right_step, c.left_step);
    // Whether some frame reads a ring frame that an earlier frame of the chunk writes (the
    // first run's test below for every frame): frame i reads ring frames w0 + d and
    // w0 + d - 1 of each channel, d = newer - w0, which frames 0 .. i - 1 write when d < i
    // or d - 1 < i (wrapping), that is when 1 <= i and d <= i.
    uint32_t cut = 0;
    auto position = [&](int i, __m128d delay) {
        const uint32_t u = static_cast<uint32_t>(i);
        uint32_t& newer_l = newer[2 * i];
        uint32_t& newer_r = newer[2 * i + 1];
        const __m128d a = read_position(delay, (w0 + u) & kRingMask, newer_l, newer_r);
        _mm_store_pd(&coefficient[2 * i], a);
        const uint32_t dl = (newer_l - w0) & kRingMask, dr = (newer_r - w0) & kRingMask;
        distance[2 * i] = dl;
        distance[2 * i + 1] = dr;
        cut |= static_cast<uint32_t>(u != 0) &
               (static_cast<uint32_t>(dl <= u) | static_cast<uint32_t>(dr <= u));
    };
#if defined(HALVENMOOR_AVX_ENCODING)
    // The first and last passes two frames at a time where the processor has AVX.
    const bool wide = cpu_has_avx() && !narrow_passes;
#endif
    if (r == 0.0f) {
        // No glide: the deviation stays 0 (0 x the decay), so the factor 1 + r is 1 on every
        // frame, and the frames need not wait for the decay's rounding one after the other.
        const __m128d factor = _mm_set1_pd(1.0);
        int i = 0;
#if defined(HALVENMOOR_AVX_ENCODING)
        if (wide) {
            if (!positions_avx(delay0, step, w0, frames, coefficient.data(), newer.data(),
                               distance.data(), cut)) {
                return false;
            }
            i = frames - frames % 2;
        }
#endif
        for (; i < frames; ++i) {
            const __m128d delay = _mm_mul_pd(delay0, factor);
            if (!fits_int32(delay)) return false;
            position(i, delay);
            delay0 = _mm_add_pd(delay0, step);
        }
    } else {
        for (int i = 0; i < frames; ++i) {
            r = static_cast<float>(r * kGlideDecay);
            const __m128d delay = _mm_mul_pd(delay0, _mm_set1_pd(1.0 + r));
            if (!fits_int32(delay)) return false;
            position(i, delay);
            delay0 = _mm_add_pd(delay0, step);
        }
    }

    const __m128d fb = _mm_set1_pd(feedback), wet_gain = _mm_set1_pd(wet);
    const __m128d dry_gain = _mm_set1_pd(dry);
    float* const ring_data = ring.data();
    __m128d memory = _mm_set_pd(memory_right, memory_left);
    int32_t zeros = zero_frames;
    int any_bits = 0;
    alignas(16) std::array<double, 2 * kChunkFrames> to_store;
    // Whether frame i reads a ring frame that frames s .. i - 1 write (s < i; frame j writes
    // w0 + j, and a read of frame w0 + i itself comes before its write): ring frame
    // w0 + d or w0 + d - 1 for s <= d < i, that is s <= d <= i.
    auto reads_run = [&](int i, int s) {
        const uint32_t span = static_cast<uint32_t>(i - s);
        return distance[2 * i] - static_cast<uint32_t>(s) <= span ||
               distance[2 * i + 1] - static_cast<uint32_t>(s) <= span;
    };
    for (int s = 0; s < frames;) {
        int e = frames;  // without a cut, the whole chunk is one run
        if (cut != 0) {
            e = s + 1;
            while (e < frames && !reads_run(e, s)) ++e;
        }
        for (int i = s; i < e; ++i) {
            float* const frame = buffer + 2 * i;
            const __m128d a = _mm_load_pd(&coefficient[2 * i]);
            const __m128d y = allpass(ring_data, a, newer[2 * i], newer[2 * i + 1], memory);
            const __m128d in = flushed_input(frame);
            const __m128 out =
                _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(y, wet_gain), _mm_mul_pd(in, dry_gain)));
            store_two(frame, out);
            any_bits |= _mm_movemask_ps(_mm_cmpneq_ps(out, _mm_setzero_ps()));
            _mm_store_pd(&to_store[2 * i], _mm_add_pd(in, _mm_mul_pd(y, fb)));
        }
#if defined(HALVENMOOR_AVX_ENCODING)
        if (wide) {
            zeros = write_run_avx(&to_store[2 * s], ring_data, w0 + static_cast<uint32_t>(s), e - s,
                                  zeros);
            s = e;
            continue;
        }
#endif
        for (int i = s; i < e; ++i) {
            const __m128 stored = _mm_cvtpd_ps(soft_limit_lanes(_mm_load_pd(&to_store[2 * i])));
            store_two(ring_data + 2 * ((w0 + static_cast<uint32_t>(i)) & kRingMask), stored);
            zeros = count_zeros(zeros, stored);
        }
        s = e;
    }
    double m[2];
    _mm_storeu_pd(m, memory);
    memory_left = static_cast<float>(m[0]);
    memory_right = static_cast<float>(m[1]);
    glide = 1.0 + r;
    write_pos = static_cast<int32_t>((w0 + static_cast<uint32_t>(frames)) & kRingMask);
    zero_frames = zeros;
    any = (any_bits & 3) != 0;
    return true;
}
#endif

}  // namespace halvenmoor
