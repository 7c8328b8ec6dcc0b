#include "parameq_machine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenmoor {
namespace {

using TrackOffset = ParameqMachine::TrackOffset;

constexpr ParamValueName kBandTypeNames[] = {
    {0, "low_shelf"}, {1, "peak"}, {2, "high_shelf"},  // and every value above
};

// Ranges: frequency 20 Hz to 20 kHz over the whole word; gain from −36 dB (0) to +120 dB
// (1560), wider than any equaliser setting needs and small enough that G and the designed
// coefficients stay finite in single precision; Q from 1/16 (0) to 16 (1024).
// 20 x 1000^(v/65534) Hz.
constexpr ParamUnit kBandFrequency{ParamQuantity::frequency,
                                   [](uint16_t v, const UnitContext&) {
                                       return 20.0 * std::pow(1000.0, v / 65534.0);
                                   },
                                   0, 65534};
// (v - 360)/10 dB.
constexpr ParamUnit kBandGain{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return (v - 360.0) / 10.0; }, 0,
    1560};

constexpr ParamField kTrackFields[] = {
    {"band_type", TrackOffset::band_type, ParamWidth::u8, 0xFF, 0, 0xFE, kBandTypeNames},
    {"band_frequency", TrackOffset::band_frequency, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {},
     ParamKind::plain, &kBandFrequency},
    {"band_gain", TrackOffset::band_gain, ParamWidth::u16, 0xFFFF, 0, 1560, {}, ParamKind::plain,
     &kBandGain},
    {"band_q", TrackOffset::band_q, ParamWidth::u16, 0xFFFF, 0, 1024},
};
constexpr ParamLayout kLayout{{}, kTrackFields};
static_assert(block_bytes(kLayout.global) <= ParameqMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= ParameqMachine::kTrackBytes);

// band_frequency: 1/65534, so 20 × 1000^(v/65534) Hz.
constexpr double kFrequencyScale = 1.5259254737998596e-05;
// band_gain: 0.005 per step in decades of amplitude, i.e. 0.1 dB; 360 is 0 dB.
constexpr double kGainScale = 0.005000000000000001;
// Radians per sample per Hz at 44,100 Hz: 2π/44100, and half of it, π/44100.
constexpr double kOmegaPerHz = 0.00014247585732426305;
constexpr double kHalfOmegaPerHz = 7.123792866213152e-05;

// The last 8 frames of a block (16 floats) decide whether the equaliser still sounds.
constexpr int kTailFloats = 16;
constexpr double kSilenceThreshold = 0.01;

#if defined(__SSE2__)
// Rounds both lanes to single precision and back: what storing a value as float does.
inline __m128d round_to_float(__m128d v) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(v));
}
#endif

// Coefficients widened once per block for the per-sample loop.
struct BandCoefficients {
    double b0, b1, b2, a1n, a2n;
};

}  // namespace

void EqBand::design() {
    const double g = gain;
    if (type == 1) {
        // Peaking equaliser of the Audio EQ Cookbook: gain A² = G at the centre frequency.
        const double a = std::sqrt(g);
        const double w = frequency * kOmegaPerHz;
        const double alpha = std::sin(w) / (2.0 * q);
        const double d = 1.0 / (1.0 + alpha / a);
        const double cw = std::cos(w);
        b0 = static_cast<float>((1.0 + alpha * a) * d);
        b1 = static_cast<float>(-2.0 * cw * d);
        b2 = static_cast<float>((1.0 - alpha * a) * d);
        a1n = static_cast<float>(2.0 * cw * d);
        a2n = static_cast<float>(-(1.0 - alpha / a) * d);
        return;
    }
    // Shelves: the analog prototype (N2·s² + N1·s + N0)/(M2·s² + M1·s + M0) through the
    // bilinear transform s = K(1 − z⁻¹)/(1 + z⁻¹), K = 1/tan(π·frequency/44100).
    const double qq = q;
    double n2, n1, n0, m2, m1, m0;
    if (type == 0) {
        // Low shelf: G at 0 Hz, 1 at high frequencies.
        n2 = 1.0, n1 = std::sqrt(g) / qq, n0 = g;
        m2 = 1.0, m1 = 1.0 / qq, m0 = 1.0;
    } else {
        // High shelf: 1 at 0 Hz, G at high frequencies.
        n2 = g * qq, n1 = std::sqrt(g), n0 = qq;
        m2 = qq, m1 = 1.0, m0 = qq;
    }
    const double k = 1.0 / std::tan(frequency * kHalfOmegaPerHz);
    const double k2 = k * k;
    const double a0 = m0 + m2 * k2 + m1 * k;
    b0 = static_cast<float>((n0 + n2 * k2 + n1 * k) / a0);
    b1 = static_cast<float>(2.0 * (n0 - n2 * k2) / a0);
    b2 = static_cast<float>((n0 + n2 * k2 - n1 * k) / a0);
    a1n = static_cast<float>(-2.0 * (m0 - m2 * k2) / a0);
    a2n = static_cast<float>(-(m0 + m2 * k2 - m1 * k) / a0);
}

ParameqMachine::ParameqMachine(const SongTiming& /*timing*/) {}

const ParamLayout ParameqMachine::kParamLayout = kLayout;

void ParameqMachine::validate_setup(std::span<const uint8_t> /*init_data*/, uint16_t track_count,
                                    Problems& problems) {
    if (track_count > kMaxBands) {
        problems.push_back({false, "parameq has at most " + std::to_string(kMaxBands) +
                                       " tracks (one band each), not " +
                                       std::to_string(track_count)});
    }
}

void ParameqMachine::set_track_count(int count) {
    Machine::set_track_count(count);
    // Only 32 bands exist; the groups of further tracks are never read.
    band_count = std::clamp(count, 0, kMaxBands);
}

void ParameqMachine::tick() {
    for (int i = 0; i < band_count; ++i) {
        EqBand& band = bands[i];
        const uint8_t* p = track_params + kTrackBytes * i;
        // An overflowed band's state sits at +infinity; say so, and carry on.
        if (std::bit_cast<uint32_t>(band.z1L) == 0x7F800000u) std::fputs("inf\n", stdout);
        bool changed = false;
        if (p[TrackOffset::band_type] != 0xFF) {
            band.type = p[TrackOffset::band_type];
            band.z1L = band.z2L = band.z1R = band.z2R = 0.0f;
            changed = true;
        }
        const uint16_t f = read_u16(p + TrackOffset::band_frequency);
        if (f != 0xFFFF) {
            band.frequency = static_cast<float>(20.0 * std::pow(1000.0, f * kFrequencyScale));
            changed = true;
        }
        const uint16_t g = read_u16(p + TrackOffset::band_gain);
        if (g != 0xFFFF) {
            band.gain = static_cast<float>(std::pow(10.0, (g - 360) * kGainScale));
            changed = true;
        }
        const uint16_t q = read_u16(p + TrackOffset::band_q);
        if (q != 0xFFFF) {
            band.q = static_cast<float>(std::pow(16.0, (q - 512) / 512.0));
            changed = true;
        }
        if (changed) band.design();
    }
}

bool ParameqMachine::process(float* buffer, int frames, bool has_input) {
    if (!has_input) {
        if (!active) return false;
        // Zeros in, so that the bands ring out.
        std::memset(buffer, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    }

    // All bands frame by frame, both channels side by side, so that the bands' recurrences
    // overlap and the two channels share vector registers. Each band and channel sees the
    // same samples in the same order as if it ran over the whole block alone, so the output
    // is that of running the bands one after another.
    BandCoefficients c[kMaxBands];
    float z1[kMaxBands][2], z2[kMaxBands][2];  // [band][left, right]
    const int n = band_count;
    for (int b = 0; b < n; ++b) {
        const EqBand& band = bands[b];
        c[b] = {band.b0, band.b1, band.b2, band.a1n, band.a2n};
        z1[b][0] = band.z1L, z1[b][1] = band.z1R;
        z2[b][0] = band.z2L, z2[b][1] = band.z2R;
    }
#if defined(__SSE2__)
    // Lane 0 left, lane 1 right; the same operations in the same order as below.
    __m128d k0[kMaxBands], k1[kMaxBands], k2[kMaxBands], ka1[kMaxBands], ka2[kMaxBands];
    __m128d s1[kMaxBands], s2[kMaxBands];
    for (int b = 0; b < n; ++b) {
        k0[b] = _mm_set1_pd(c[b].b0);
        k1[b] = _mm_set1_pd(c[b].b1);
        k2[b] = _mm_set1_pd(c[b].b2);
        ka1[b] = _mm_set1_pd(c[b].a1n);
        ka2[b] = _mm_set1_pd(c[b].a2n);
        s1[b] = _mm_set_pd(z1[b][1], z1[b][0]);
        s2[b] = _mm_set_pd(z2[b][1], z2[b][0]);
    }
    for (int i = 0; i < frames; ++i) {
        double* frame = reinterpret_cast<double*>(buffer + 2 * i);
        __m128d x = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(frame)));
        for (int b = 0; b < n; ++b) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(k0[b], x), s1[b]);
            const __m128d t = _mm_add_pd(_mm_mul_pd(ka1[b], y), _mm_mul_pd(k1[b], x));
            s1[b] = round_to_float(_mm_add_pd(t, s2[b]));
            s2[b] = round_to_float(_mm_add_pd(_mm_mul_pd(ka2[b], y), _mm_mul_pd(k2[b], x)));
            x = round_to_float(y);
        }
        _mm_store_sd(frame, _mm_castps_pd(_mm_cvtpd_ps(x)));
    }
    for (int b = 0; b < n; ++b) {
        double l[2];
        _mm_storeu_pd(l, s1[b]);
        z1[b][0] = static_cast<float>(l[0]), z1[b][1] = static_cast<float>(l[1]);
        _mm_storeu_pd(l, s2[b]);
        z2[b][0] = static_cast<float>(l[0]), z2[b][1] = static_cast<float>(l[1]);
    }
#else
    for (int i = 0; i < frames; ++i) {
        float v[2] = {buffer[2 * i], buffer[2 * i + 1]};
        for (int b = 0; b < n; ++b) {
            const BandCoefficients& k = c[b];
            // Transposed direct form II: y = b0·x + z1; z1 = a1n·y + b1·x + z2;
            // z2 = a2n·y + b2·x.
            for (int ch = 0; ch < 2; ++ch) {
                const double x = v[ch];
                const double y = k.b0 * x + z1[b][ch];
                z1[b][ch] = static_cast<float>(k.a1n * y + k.b1 * x + z2[b][ch]);
                z2[b][ch] = static_cast<float>(k.a2n * y + k.b2 * x);
                v[ch] = static_cast<float>(y);
            }
        }
        buffer[2 * i] = v[0];
        buffer[2 * i + 1] = v[1];
    }
#endif
    for (int b = 0; b < n; ++b) {
        EqBand& band = bands[b];
        band.z1L = z1[b][0], band.z1R = z1[b][1];
        band.z2L = z2[b][0], band.z2R = z2[b][1];
    }

    // The last 8 frames (or the whole block if shorter) decide, with or without input.
    active = false;
    const int count = 2 * frames;
    for (int i = std::max(0, count - kTailFloats); i < count; ++i) {
        if (std::fabs(static_cast<double>(buffer[i])) > kSilenceThreshold) active = true;
    }
    return active;
}

}  // namespace halvenmoor
