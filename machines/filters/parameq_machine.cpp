#include "parameq_machine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "machines/filters/parameq_kernels.h"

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

using parameq_kernels::BandCoefficients;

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

    // All bands frame by frame, both channels side by side; the output is that of running
    // the bands one after another.
    BandCoefficients* const c = widened;
    parameq_kernels::BandStates states;
    const int n = band_count;
    for (int b = 0; b < n; ++b) {
        const EqBand& band = bands[b];
        c[b] = {band.b0, band.b1, band.b2, band.a1n, band.a2n};
        states.z1[b][0] = band.z1L, states.z1[b][1] = band.z1R;
        states.z2[b][0] = band.z2L, states.z2[b][1] = band.z2R;
    }
    parameq_kernels::run_bands(c, states, n, buffer, frames);
    for (int b = 0; b < n; ++b) {
        EqBand& band = bands[b];
        band.z1L = states.z1[b][0], band.z1R = states.z1[b][1];
        band.z2L = states.z2[b][0], band.z2R = states.z2[b][1];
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
