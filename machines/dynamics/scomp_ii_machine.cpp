#include "scomp_ii_machine.h"

#include <algorithm>
#include <cmath>

#include <numbers>
#include <utility>
#include "compressor_units.h"
#include "dsp/biquad_table.h"
#include "dsp/exp_log.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_SPLITTER_AVX 1
#include <immintrin.h>
#endif

namespace halvenmoor {
namespace {

using Offset = ScompIIMachine::Offset;

using namespace compressor_units;

constexpr ParamValueName kDetectorNames[] = {{0, "peak"}, {1, "envelope"}};
constexpr ParamValueName kModeNames[] = {{0, "bypass"}, {1, "compress"}, {2, "pass_through"}};

// The knee's half width v/10 + 0.001 natural-log units, in dB.
constexpr ParamUnit kKnee{
    ParamQuantity::level,
    [](uint16_t v, const UnitContext&) { return (v / 10.0 + 0.001) * kDbPerNeper; }, 0, 254};

constexpr ParamField kFields[] = {
    // Bytes 0 and 9 are not read; they are kept so that a song keeps its bytes.
    {"reserved_0", Offset::reserved_0, ParamWidth::u8, 0xFF, 0, 0xFF},
    {"detector", Offset::detector, ParamWidth::u8, 0xFF, 0, 0xFE, kDetectorNames},
    {"threshold", Offset::threshold, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain,
     &kThreshold},
    {"ratio", Offset::ratio, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"knee", Offset::knee, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kKnee},
    {"detector_time", Offset::detector_time, ParamWidth::u16, 0, 1, 0xFFFF, {}, ParamKind::plain,
     &kTenthsMs},
    {"release", Offset::release, ParamWidth::u16, 0, 1, 0xFFFF, {}, ParamKind::plain, &kTenthsMs},
    {"reserved_9", Offset::reserved_9, ParamWidth::u8, 0xFF, 0, 0xFF},
    {"makeup", Offset::makeup, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kMakeup},
    {"output_mode", Offset::output_mode, ParamWidth::u8, 0xFF, 0, 0xFE, kModeNames},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= ScompIIMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= ScompIIMachine::kTrackBytes);

// Section corner frequencies are 15 times these base values, in Hz.
constexpr double kBaseA[PhaseSplitter::kSections] = {0.3609,  2.7412,   11.1573,
                                                     44.7581, 179.6242, 798.4578};
constexpr double kBaseB[PhaseSplitter::kSections] = {1.2524,  5.5671,   22.3423,
                                                     89.6271, 364.7914, 2770.1114};

// a = -(1 - w) / (1 + w) with w = pi fc / 44100 (no tangent pre-warping, so a corner above
// the Nyquist frequency gets a positive coefficient).
float allpass_coefficient(double base) {
    const double w = 2.0 * std::numbers::pi * (15.0 * base) * (0.5 / 44100.0);
    return static_cast<float>(-(1.0 - w) / (1.0 + w));
}

// A time of p tenths of a millisecond is p x 4.41 frames; the coefficient covers
// 1 - exp(-1), about 63 %, of a step in that time.
double time_coefficient(uint16_t p) {
    return 1.0 - std::exp(-1.0 / (p * 4.41));
}

}  // namespace

PhaseSplitter::PhaseSplitter() {
    for (int s = 0; s < kSections; ++s) {
        coefficient[s][left_in_phase] = coefficient[s][right_in_phase] =
            allpass_coefficient(kBaseA[s]);
        coefficient[s][left_quadrature] = coefficient[s][right_quadrature] =
            allpass_coefficient(kBaseB[s]);
    }
}

void PhaseSplitter::run(Frame* work, int frames) {
    static const bool avx = avx_available();
    if (avx) {
        run_avx(work, frames);
    } else {
        run_plain(work, frames);
    }
}

// The sections are first-order allpass filters formed in double precision; dsp/allpass.h
// holds the reverberator's delay-line allpass, a different filter.
void PhaseSplitter::run_plain(Frame* work, int frames) {
    // Local copies: the work frames cannot alias them, so they stay in registers.
    float a[kSections][kChains], in[kSections][kChains], out[kSections][kChains];
    std::copy(&coefficient[0][0], &coefficient[0][0] + kSections * kChains, &a[0][0]);
    std::copy(&previous_input[0][0], &previous_input[0][0] + kSections * kChains, &in[0][0]);
    std::copy(&previous_output[0][0], &previous_output[0][0] + kSections * kChains, &out[0][0]);
    for (int t = 0; t < frames + kSections - 1; ++t) {
        const int first = std::max(0, t - frames + 1);
        const int last = std::min(kSections - 1, t);
        for (int s = first; s <= last; ++s) {
            Frame& v = work[t - s];
            for (int c = 0; c < kChains; ++c) {
                // y = a (x - y[n-1]) + x[n-1], formed in double, stored as float.
                const float x = v[c];
                const double y =
                    static_cast<double>(a[s][c]) * (static_cast<double>(x) - out[s][c]) + in[s][c];
                in[s][c] = x;
                out[s][c] = static_cast<float>(y);
                v[c] = out[s][c];
            }
        }
    }
    std::copy(&in[0][0], &in[0][0] + kSections * kChains, &previous_input[0][0]);
    std::copy(&out[0][0], &out[0][0] + kSections * kChains, &previous_output[0][0]);
}

#if defined(HALVENMOOR_SPLITTER_AVX)
namespace {

// The splitter's state with each section's four chains in the lanes of one register, as
// doubles that hold single-precision values.
//
// Section S's input on frame t - S is section S - 1's output on that frame, made one step
// before: it is still in out[S - 1] when the sections of a step run from the last to the
// first, so it passes in a register, and only the last section's output goes to memory.
//
// The coefficients are read from memory by each step (as operands of the multiplications), so
// that the twelve registers of state stay in registers.
struct SplitterLanes {
    const double* a;  // section S's four lanes at a + 4 S, 32-byte aligned
    __m256d in[PhaseSplitter::kSections];
    __m256d out[PhaseSplitter::kSections];

    // Section S on input x: y = a (x - y[n-1]) + x[n-1] per lane, in run_plain's order,
    // rounded to single precision as it stores.
    template <int S>
    __attribute__((target("avx"), always_inline)) inline void section(__m256d x) {
        const __m256d c = _mm256_load_pd(a + 4 * S);
        const __m256d y = _mm256_add_pd(_mm256_mul_pd(c, _mm256_sub_pd(x, out[S])), in[S]);
        in[S] = x;
        out[S] = _mm256_cvtps_pd(_mm256_cvtpd_ps(y));
    }

    // Section S's part of a step, on frame t - S.
    template <int S>
    __attribute__((target("avx"), always_inline)) inline void run_section(
        PhaseSplitter::Frame* work, int t) {
        if constexpr (S == 0) {
            section<0>(_mm256_cvtps_pd(_mm_loadu_ps(work[t].data())));
        } else {
            section<S>(out[S - 1]);
        }
        if constexpr (S == PhaseSplitter::kSections - 1) {
            _mm_storeu_ps(work[t - S].data(), _mm256_cvtpd_ps(out[S]));
        }
    }

    // Step t of the diagonal walk, sections from the last to the first, for the frames that
    // exist.
    template <int... S>
    __attribute__((target("avx"), always_inline)) inline void edge_step(
        PhaseSplitter::Frame* work, int frames, int t, std::integer_sequence<int, S...>) {
        constexpr int kLast = PhaseSplitter::kSections - 1;
        ((t - (kLast - S) >= 0 && t - (kLast - S) < frames ? run_section<kLast - S>(work, t)
                                                           : void()),
         ...);
    }
    template <int... S>
    __attribute__((target("avx"), always_inline)) inline void full_step(
        PhaseSplitter::Frame* work, int t, std::integer_sequence<int, S...>) {
        constexpr int kLast = PhaseSplitter::kSections - 1;
        (run_section<kLast - S>(work, t), ...);
    }
};

}  // namespace

bool PhaseSplitter::avx_available() {
    return __builtin_cpu_supports("avx");
}

__attribute__((target("avx"))) void PhaseSplitter::run_avx(Frame* work, int frames) {
    alignas(32) double a[kSections * kChains];
    SplitterLanes lanes;
    lanes.a = a;
    for (int s = 0; s < kSections; ++s) {
        _mm256_store_pd(a + kChains * s, _mm256_cvtps_pd(_mm_loadu_ps(coefficient[s])));
        lanes.in[s] = _mm256_cvtps_pd(_mm_loadu_ps(previous_input[s]));
        lanes.out[s] = _mm256_cvtps_pd(_mm_loadu_ps(previous_output[s]));
    }
    constexpr auto kAll = std::make_integer_sequence<int, kSections>{};
    const int steps = frames + kSections - 1;
    // While sections start and finish: steps where not every section has a frame.
    const int full_from = kSections - 1, full_to = frames;
    int t = 0;
    for (; t < std::min(full_from, steps); ++t) lanes.edge_step(work, frames, t, kAll);
    for (; t < full_to; ++t) lanes.full_step(work, t, kAll);
    for (; t < steps; ++t) lanes.edge_step(work, frames, t, kAll);
    for (int s = 0; s < kSections; ++s) {
        _mm_storeu_ps(previous_input[s], _mm256_cvtpd_ps(lanes.in[s]));
        _mm_storeu_ps(previous_output[s], _mm256_cvtpd_ps(lanes.out[s]));
    }
}
#else
bool PhaseSplitter::avx_available() {
    return false;
}

void PhaseSplitter::run_avx(Frame* work, int frames) {
    run_plain(work, frames);
}
#endif

const ParamLayout ScompIIMachine::kParamLayout = kLayout;

ScompIIMachine::ScompIIMachine(const SongTiming& /*timing*/) {
    smoothing = time_coefficient(100);  // 10 ms
    release = time_coefficient(1000);   // 100 ms
    recompute_knee();
}

void ScompIIMachine::init(std::span<const uint8_t> /*init_data*/) {
    envelope = 0.0;
    held = 1.0;
}

void ScompIIMachine::recompute_knee() {
    knee_start = threshold * exp_minus_knee;
    knee_start_reciprocal = 1.0 / knee_start;
    soft_knee = SoftKnee::design(slope, knee);
}

void ScompIIMachine::tick() {
    const uint8_t* p = global_params;
    bool curve_changed = false;
    if (p[Offset::detector] != 0xFF) detector = p[Offset::detector];
    if (p[Offset::threshold] != 0xFF) {
        // (p - 128) / 2 dB.
        threshold = std::pow(10.0, (p[Offset::threshold] - 128) * 0.5 * 0.05);
        curve_changed = true;
    }
    if (p[Offset::ratio] != 0xFF) {
        // Ratio (1 + p/10) : 1.
        slope = 1.0 / (1.0 + 0.1 * p[Offset::ratio]);
        curve_changed = true;
    }
    if (p[Offset::knee] != 0xFF) {
        // The 0.001 keeps A finite at byte 0.
        knee = 0.1 * p[Offset::knee] + 0.001;
        exp_minus_knee = std::exp(-knee);
        curve_changed = true;
    }
    if (const uint16_t t = read_u16(p + Offset::detector_time); t != 0)
        smoothing = time_coefficient(t);
    if (const uint16_t t = read_u16(p + Offset::release); t != 0) release = time_coefficient(t);
    if (p[Offset::makeup] != 0xFF)
        makeup = static_cast<float>(std::pow(10.0, p[Offset::makeup] * 0.05));
    if (p[Offset::output_mode] != 0xFF) output_mode = p[Offset::output_mode];
    if (curve_changed) recompute_knee();
}

bool ScompIIMachine::process(float* buffer, int frames, bool has_input) {
    if (!has_input) {
        envelope *= smoothing;
        return false;
    }
    for (int done = 0; done < frames; done += kBlockFrames) {
        process_pass(buffer + 2 * done, std::min(kBlockFrames, frames - done));
    }
    return true;
}

void ScompIIMachine::process_pass_plain(float* buffer, int frames) {
    const bool use_envelope = detector != 0;
    if (use_envelope) {
        for (int i = 0; i < frames; ++i) {
            const float l = buffer[2 * i], r = buffer[2 * i + 1];
            splitter_out[i] = {l, l, r, r};
        }
        splitter.run_plain(splitter_out.data(), frames);
    }

    constexpr double kFullScale = 1.0 / 32768.0;
    for (int i = 0; i < frames; ++i) {
        double x;
        if (use_envelope) {
            const PhaseSplitter::Frame& o = splitter_out[i];
            const double il = o[PhaseSplitter::left_in_phase];
            const double ql = o[PhaseSplitter::left_quadrature];
            const double ir = o[PhaseSplitter::right_in_phase];
            const double qr = o[PhaseSplitter::right_quadrature];
            x = std::sqrt(std::max(il * il + ql * ql, ir * ir + qr * qr));
        } else {
            x = std::fabs(static_cast<double>(buffer[2 * i]));
        }
        x *= kFullScale;
        // A step added in double precision; dsp/one_pole.h's y·a + x·b in single precision
        // would round otherwise, and so would the held level's release below.
        envelope += (x - envelope) * smoothing;

        if (output_mode == 0) {
            held = 1.0;  // bypass: the input stays as it is
        } else if (output_mode == 1) {
            // Instant attack on the smoothed level; the curve is read at the held level.
            const double u = envelope * knee_start_reciprocal;
            if (u > held) held = u;
            double gain;
            if (held <= 1.000001) {
                gain = makeup;
                held = 1.0;
            } else {
                const double level = held * exp_minus_knee;  // relative to T
                // Logarithm and exponential of single-precision arguments, in double.
                const double l = log_value(static_cast<double>(static_cast<float>(level)));
                const double y = soft_knee.curve(l, slope, knee);
                gain = exp_value(static_cast<double>(static_cast<float>(y))) / level * makeup;
                held += (1.0 - held) * release;
            }
            buffer[2 * i] = static_cast<float>(buffer[2 * i] * gain);
            buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] * gain);
        }
    }
}

void ScompIIMachine::process_pass(float* buffer, int frames) {
    if (plain_loop) {
        process_pass_plain(buffer, frames);
        return;
    }
    // The plain loop's arithmetic in three passes: the detector input of every frame; then
    // the detector envelope and the held level, which depend on the frame before; then each
    // frame's gain from its held level (the curve's logarithm and exponential), which
    // nothing later depends on, so those library calls need not wait for one another.
    constexpr double kFullScale = 1.0 / 32768.0;
    std::array<double, kBlockFrames> level;
    double* const x = level.data();  // first the detector input, then the level
    double e = envelope;
    const double smooth = smoothing;
    double g = held;
    const double reciprocal = knee_start_reciprocal, rel = release, below = exp_minus_knee;
    // The detector envelope and the held level of frame i (compress mode): the held level
    // relative to the threshold, or 0 at or below the knee start (where the gain is the
    // makeup alone).
    auto hold = [&](int i, double xi) __attribute__((always_inline)) {
        e += (xi - e) * smooth;
        // Instant attack on the smoothed level; the curve is read at the held level.
        const double u = e * reciprocal;
        if (u > g) g = u;
        if (g <= 1.000001) {
            level[i] = 0.0;
            g = 1.0;
        } else {
            level[i] = g * below;
            g += (1.0 - g) * rel;
        }
    };
    int held_frames = 0;  // frames whose level is done
    if (detector != 0) {
        for (int i = 0; i < frames; ++i) {
            const float l = buffer[2 * i], r = buffer[2 * i + 1];
            splitter_out[i] = {l, l, r, r};
        }
        splitter.run(splitter_out.data(), frames);
        int i = 0;
#if defined(__SSE2__)
        // Two frames at a time, each lane the plain form's operations on one frame
        // (std::max(a, b) is _mm_max_pd(b, a), NaNs included).
        const __m128d full_scale = _mm_set1_pd(kFullScale);
        for (; i + 2 <= frames; i += 2) {
            const __m128 o0 = _mm_loadu_ps(splitter_out[i].data());
            const __m128 o1 = _mm_loadu_ps(splitter_out[i + 1].data());
            auto squares = [](__m128 pair) {
                const __m128d d = _mm_cvtps_pd(pair);
                return _mm_mul_pd(d, d);
            };
            const __m128d l0 = squares(o0), l1 = squares(o1);  // in phase, quadrature
            const __m128d r0 = squares(_mm_movehl_ps(o0, o0)), r1 = squares(_mm_movehl_ps(o1, o1));
            const __m128d left = _mm_add_pd(_mm_unpacklo_pd(l0, l1), _mm_unpackhi_pd(l0, l1));
            const __m128d right = _mm_add_pd(_mm_unpacklo_pd(r0, r1), _mm_unpackhi_pd(r0, r1));
            const __m128d xs = _mm_mul_pd(_mm_sqrt_pd(_mm_max_pd(right, left)), full_scale);
            // In compress mode the envelope's chain runs alongside the next detector inputs.
            if (output_mode == 1) {
                hold(i, _mm_cvtsd_f64(xs));
                hold(i + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(xs, xs)));
                held_frames = i + 2;
            } else {
                _mm_storeu_pd(x + i, xs);
            }
        }
#endif
        for (; i < frames; ++i) {
            const PhaseSplitter::Frame& o = splitter_out[i];
            const double il = o[PhaseSplitter::left_in_phase];
            const double ql = o[PhaseSplitter::left_quadrature];
            const double ir = o[PhaseSplitter::right_in_phase];
            const double qr = o[PhaseSplitter::right_quadrature];
            x[i] = std::sqrt(std::max(il * il + ql * ql, ir * ir + qr * qr)) * kFullScale;
        }
    } else {
        for (int i = 0; i < frames; ++i) {
            x[i] = std::fabs(static_cast<double>(buffer[2 * i])) * kFullScale;
        }
    }

    if (output_mode != 1) {
        for (int i = 0; i < frames; ++i) e += (x[i] - e) * smooth;
        envelope = e;
        // Bypass leaves the input as it is and forgets the reduction; any other mode but
        // compress passes the input through.
        if (output_mode == 0 && frames > 0) held = 1.0;
        return;
    }

    for (int i = held_frames; i < frames; ++i) hold(i, x[i]);
    envelope = e;
    held = g;

    // The curve's exponential of each frame above the knee start (0 elsewhere, unused):
    // the logarithms and the curve first, then the exponentials, so that each loop's library
    // calls are independent of one another and the processor overlaps them; then the gains
    // and their products.
    std::array<double, kBlockFrames> curve;
    for (int i = 0; i < frames; ++i) {
        // Logarithm and exponential of single-precision arguments, in double.
        if (level[i] != 0.0) {
            const double l = log_value(static_cast<double>(static_cast<float>(level[i])));
            curve[i] = static_cast<float>(soft_knee.curve(l, slope, knee));
        }
    }
    for (int i = 0; i < frames; ++i) {
        curve[i] = level[i] != 0.0 ? exp_value(curve[i]) : 0.0;
    }
    const double up = makeup;
    int i = 0;
#if defined(__SSE2__)
    // Two frames at a time: gain = e / level x makeup where the level is not 0, else the
    // makeup, then each sample times its frame's gain, in double precision as below.
    const __m128d up2 = _mm_set1_pd(up), zero = _mm_setzero_pd();
    for (; i + 2 <= frames; i += 2) {
        const __m128d l = _mm_loadu_pd(&level[i]);
        const __m128d above = _mm_cmpneq_pd(l, zero);
        const __m128d curved = _mm_mul_pd(_mm_div_pd(_mm_loadu_pd(&curve[i]), l), up2);
        const __m128d gain = _mm_or_pd(_mm_and_pd(above, curved), _mm_andnot_pd(above, up2));
        float* const f = buffer + 2 * i;
        const __m128 samples = _mm_loadu_ps(f);
        const __m128d first = _mm_mul_pd(_mm_cvtps_pd(samples), _mm_unpacklo_pd(gain, gain));
        const __m128d second = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(samples, samples)),
                                          _mm_unpackhi_pd(gain, gain));
        _mm_storeu_ps(f, _mm_movelh_ps(_mm_cvtpd_ps(first), _mm_cvtpd_ps(second)));
    }
#endif
    for (; i < frames; ++i) {
        const double gain = level[i] != 0.0 ? curve[i] / level[i] * up : up;
        buffer[2 * i] = static_cast<float>(buffer[2 * i] * gain);
        buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] * gain);
    }
}

}  // namespace halvenmoor
