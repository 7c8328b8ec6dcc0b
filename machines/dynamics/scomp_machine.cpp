#include "scomp_machine.h"

#include <algorithm>
#include <cmath>

#include "compressor_units.h"
#include "dsp/biquad_table.h"
#include "dsp/exp_log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenmoor {
namespace {

using Offset = ScompMachine::Offset;

using namespace compressor_units;

// 5, 6 and 7 select high-pass, band-pass and notch as 1, 2 and 3 do; they have no names of
// their own. 8 and above lie outside the table.
constexpr ParamValueName kFilterNames[] = {
    {0, "low_pass"}, {1, "high_pass"}, {2, "band_pass"}, {3, "notch"}, {4, "off"}};
constexpr ParamValueName kModeNames[] = {{0, "key_listen"}, {1, "compress"}, {2, "pass_through"}};

// The cutoff of the table step that byte v selects (v/127 in single precision, truncated).
constexpr ParamUnit kKeyCutoff{ParamQuantity::frequency,
                               [](uint16_t v, const UnitContext&) {
                                   return biquad_step_hz(biquad_step(ScompMachine::unit_value(
                                       static_cast<uint8_t>(v))));
                               },
                               0, 127};
// The knee's half width v/10 natural-log units, in dB.
constexpr ParamUnit kKnee{ParamQuantity::level,
                          [](uint16_t v, const UnitContext&) { return v / 10.0 * kDbPerNeper; },
                          0, 254};

constexpr ParamField kFields[] = {
    {"key_filter_type", Offset::key_filter_type, ParamWidth::u8, 0xFF, 0, 7, kFilterNames},
    {"key_filter_cutoff", Offset::key_filter_cutoff, ParamWidth::u8, 0xFF, 0, 0xFE, {},
     ParamKind::plain, &kKeyCutoff},
    {"key_filter_resonance", Offset::key_filter_resonance, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"threshold", Offset::threshold, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain,
     &kThreshold},
    {"ratio", Offset::ratio, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"knee", Offset::knee, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kKnee},
    {"attack", Offset::attack, ParamWidth::u16, 0, 1, 0xFFFF, {}, ParamKind::plain, &kTenthsMs},
    {"release", Offset::release, ParamWidth::u16, 0, 1, 0xFFFF, {}, ParamKind::plain, &kTenthsMs},
    {"makeup", Offset::makeup, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kMakeup},
    {"output_mode", Offset::output_mode, ParamWidth::u8, 0xFF, 0, 0xFE, kModeNames},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= ScompMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= ScompMachine::kTrackBytes);

// A time of p tenths of a millisecond is p x 4.41 frames; the factor 3 makes the envelope
// cover 95 % (1 - exp(-3)) of a step in that time.
double time_coefficient(uint16_t p) {
    return 1.0 - std::exp(-3.0 / (p * 4.41));
}

}  // namespace

const ParamLayout ScompMachine::kParamLayout = kLayout;

ScompMachine::ScompMachine(const SongTiming& /*timing*/) {
    // The key filter starts off, on the low-pass part of the table, with zero states.
    key_filter.type = 0;
    key_filter.select_kind(kLowPass);
    key_filter.clear_state();
    cutoff = unit_value(127);
    resonance = unit_value(0);
    attack = time_coefficient(100);    // 10 ms
    release = time_coefficient(1000);  // 100 ms
}

void ScompMachine::init(std::span<const uint8_t> /*init_data*/) {
    envelope = 1.0;
}

void ScompMachine::tick() {
    const uint8_t* p = global_params;
    if (const uint8_t v = p[Offset::key_filter_type]; v == 4) {
        if (key_filter.type != 0) {
            key_filter.type = 0;
            key_filter.clear_state();
        }
    } else if (v <= 7 && v + 1 != key_filter.type) {
        // 8 to 254 lie outside the four-type table and change nothing.
        key_filter.type = v + 1;
        key_filter.select_kind(v <= 3 ? v : v - 4);
        key_filter.clear_state();
    }
    if (p[Offset::key_filter_cutoff] != 0xFF) cutoff = unit_value(p[Offset::key_filter_cutoff]);
    if (p[Offset::key_filter_resonance] != 0xFF)
        resonance = unit_value(p[Offset::key_filter_resonance]);
    if (p[Offset::threshold] != 0xFF) {
        // (p - 128) / 2 dB.
        threshold = std::pow(10.0, (p[Offset::threshold] - 128) * 0.5 * 0.05);
        threshold_reciprocal = 1.0 / threshold;
    }
    if (p[Offset::ratio] != 0xFF)
        slope = 1.0 / (1.0 + 0.1 * p[Offset::ratio]);  // ratio (1 + p/10) : 1
    if (p[Offset::knee] != 0xFF) {
        knee = 0.1 * p[Offset::knee];
        exp_minus_knee = std::exp(-knee);
    }
    if (const uint16_t t = read_u16(p + Offset::attack); t != 0) attack = time_coefficient(t);
    if (const uint16_t t = read_u16(p + Offset::release); t != 0) release = time_coefficient(t);
    if (p[Offset::makeup] != 0xFF)
        makeup = static_cast<float>(std::pow(10.0, p[Offset::makeup] * 0.05));
    if (p[Offset::output_mode] != 0xFF) output_mode = p[Offset::output_mode];

    soft_knee = SoftKnee::design(slope, knee);
}

bool ScompMachine::process(float* buffer, int frames, bool has_input) {
    if (!has_input) {
        envelope *= std::pow(release, frames);
        return false;
    }
#if defined(HALVENMOOR_AVX_ENCODING)
    if (cpu_has_avx() && !narrow) {
        process_passes_avx(buffer, frames);
        return true;
    }
#endif
    process_passes(buffer, frames);
    return true;
}

void ScompMachine::process_passes(float* buffer, int frames) {
    for (int done = 0; done < frames; done += kKeyFrames) {
        process_pass(buffer + 2 * done, std::min(kKeyFrames, frames - done));
    }
}

#if defined(HALVENMOOR_AVX_ENCODING)
// process_passes in AVX's encoding, the frame loops inlined into it.
void ScompMachine::process_passes_avx(float* buffer, int frames) {
    process_passes(buffer, frames);
}
#endif

void ScompMachine::process_pass(float* buffer, int frames) {
    // In compress mode, the passes; with a key filter, the filter runs in the first of them.
    if (!plain_loop && output_mode == 1) {
        std::array<double, kKeyFrames> level;
        if (key_filter.type > 0 && key_filter.on()) {
            filter_and_follow(buffer, frames, level.data());
        } else {
            const float* k = buffer;
            if (key_filter.type > 0) {
                std::copy_n(buffer, 2 * frames, key.begin());
                k = key.data();
            }
            const double knee_start = threshold * exp_minus_knee;
            double e = envelope;
            for (int i = 0; i < frames; ++i) {
                level[i] = follow(e, detector_input_quick(k, i), knee_start);
            }
            envelope = e;
        }
        apply_curve(buffer, frames, level.data());
        return;
    }
    // The detector reads the key: the filtered copy, or the input itself without a filter.
    const float* k = buffer;
    if (key_filter.type > 0) {
        std::copy_n(buffer, 2 * frames, key.begin());
        key_filter.run(key.data(), frames, cutoff, resonance);
        k = key.data();
    }
    process_frames(buffer, k, frames);
}

// 1 / 32768: a 16-bit full-scale magnitude is 1.0.
constexpr double kFullScale = 1.0 / 32768.0;

double ScompMachine::detector_input(const float* k, int i) {
    return std::max(std::fabs(static_cast<double>(k[2 * i])),
                    std::fabs(static_cast<double>(k[2 * i + 1]))) *
           kFullScale;
}

double ScompMachine::detector_input_quick(const float* k, int i) {
#if defined(__SSE2__)
    // std::max(|left|, |right|) without a branch: max_ss(b, a) gives b where b > a and a
    // otherwise, as std::max(a, b) does; widening to double keeps the order and the values.
    const __m128 sign = _mm_set_ss(-0.0f);
    const __m128 a = _mm_andnot_ps(sign, _mm_load_ss(k + 2 * i));
    const __m128 b = _mm_andnot_ps(sign, _mm_load_ss(k + 2 * i + 1));
    return _mm_cvtsd_f64(_mm_cvtss_sd(_mm_setzero_pd(), _mm_max_ss(b, a))) * kFullScale;
#else
    return detector_input(k, i);
#endif
}

void ScompMachine::process_frames(float* buffer, const float* k, int frames) {
    const double knee_start = threshold * exp_minus_knee;
    for (int i = 0; i < frames; ++i) {
        const double x = detector_input(k, i);
        envelope += (x > envelope ? attack : release) * (x - envelope);

        if (output_mode == 0) {
            buffer[2 * i] = k[2 * i];
            buffer[2 * i + 1] = k[2 * i + 1];
        } else if (output_mode == 1) {
            double gain = makeup;
            if (envelope < 1e-6) {
                envelope = 1e-6;  // keeps the logarithm finite
            } else if (envelope >= knee_start) {
                const double l = log_value(envelope * threshold_reciprocal);
                const double y = soft_knee.curve(l, slope, knee);
                gain = threshold * exp_value(y) * makeup / envelope;
            }
            buffer[2 * i] = static_cast<float>(buffer[2 * i] * gain);
            buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] * gain);
        }
    }
}

// process_frames' compress arithmetic in passes: the envelope of every frame, which depends
// on the frame before (follow, frame by frame); then the logarithms and the curve of the
// frames above the knee start, then their exponentials, each loop's library calls
// independent of one another so that the processor overlaps them; then the gains and their
// products.
double ScompMachine::follow(double& e, double x, double knee_start) const {
    e += (x > e ? attack : release) * (x - e);
    if (e < 1e-6) {
        e = 1e-6;  // keeps the logarithm finite
        return 0.0;
    }
    return e >= knee_start ? e : 0.0;
}

// The key filter and the envelope in one frame loop, so that the filter's chain and the
// envelope's run side by side. As TableFilter::run does, the filter runs in pieces with its
// quick stepper, and a piece where that was not exact runs again with the plain stepper
// (from the same key copy, filter state and envelope); both give the plain filter's bits.
void ScompMachine::filter_and_follow(const float* buffer, int frames, double* level) {
    constexpr int kPiece = 64;
    for (int at = 0; at < frames; at += kPiece) {
        const int n = std::min(kPiece, frames - at);
        const TableFilter saved_filter = key_filter;
        const double saved_envelope = envelope;
        std::copy_n(buffer + 2 * at, 2 * n, key.begin() + 2 * at);
        if (filter_and_follow_piece<TableFilter::QuickStepper>(at, n, level)) continue;
        key_filter = saved_filter;
        envelope = saved_envelope;
        std::copy_n(buffer + 2 * at, 2 * n, key.begin() + 2 * at);
        filter_and_follow_piece<TableFilter::Stepper>(at, n, level);
    }
}

template <class Stepper>
bool ScompMachine::filter_and_follow_piece(int at, int n, double* level) {
    Stepper filter(key_filter, cutoff, resonance);
    const double knee_start = threshold * exp_minus_knee;
    double e = envelope;
    float* const k = key.data();
    for (int i = at; i < at + n; ++i) {
        filter.step(k + 2 * i);
        level[i] = follow(e, detector_input_quick(k, i), knee_start);
    }
    filter.store();
    envelope = e;
    return filter.exact();
}

void ScompMachine::apply_curve(float* buffer, int frames, const double* level) const {
    std::array<double, kKeyFrames> curve;
    for (int i = 0; i < frames; ++i) {
        // Frames below the knee start keep a curve of 0: the gain loop reads every frame's.
        curve[i] = level[i] != 0.0
                       ? soft_knee.curve(log_value(level[i] * threshold_reciprocal), slope, knee)
                       : 0.0;
    }
    for (int i = 0; i < frames; ++i) {
        if (level[i] != 0.0) curve[i] = exp_value(curve[i]);
    }
    const double t = threshold, m = makeup;
    int i = 0;
#if defined(__SSE2__)
    // Two frames at a time: each lane's gain is the plain loop's, t x curve x m / level in
    // that order, or m where the level is 0 (the lane's quotient, not a number then, is
    // dropped); each sample is multiplied by its frame's gain in double precision and rounded.
    const __m128d tv = _mm_set1_pd(t), mv = _mm_set1_pd(m);
    for (; i + 2 <= frames; i += 2) {
        const __m128d l = _mm_loadu_pd(level + i);
        const __m128d g = _mm_div_pd(_mm_mul_pd(_mm_mul_pd(tv, _mm_loadu_pd(&curve[i])), mv), l);
        const __m128d above = _mm_cmpneq_pd(l, _mm_setzero_pd());
        const __m128d gain = _mm_or_pd(_mm_and_pd(above, g), _mm_andnot_pd(above, mv));
        float* const p = buffer + 2 * i;
        const __m128 x = _mm_loadu_ps(p);
        const __m128 first = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(x), _mm_unpacklo_pd(gain, gain)));
        const __m128 second =
            _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), _mm_unpackhi_pd(gain, gain)));
        _mm_storeu_ps(p, _mm_movelh_ps(first, second));
    }
#endif
    for (; i < frames; ++i) {
        const double gain = level[i] != 0.0 ? t * curve[i] * m / level[i] : m;
        buffer[2 * i] = static_cast<float>(buffer[2 * i] * gain);
        buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] * gain);
    }
}

}  // namespace halvenmoor
