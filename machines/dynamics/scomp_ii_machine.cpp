#include "scomp_ii_machine.h"

#include <algorithm>
#include <cmath>

#include "compressor_units.h"
#include "dsp/biquad_table.h"
#include <numbers>

namespace halvenmoor {
namespace {

using namespace compressor_units;

constexpr ParamValueName kDetectorNames[] = {{0, "peak"}, {1, "envelope"}};
constexpr ParamValueName kModeNames[] = {{0, "bypass"}, {1, "compress"}, {2, "pass_through"}};

// The knee's half width v/10 + 0.001 natural-log units, in dB.
constexpr ParamUnit kKnee{
    ParamQuantity::level,
    [](uint16_t v, const UnitContext&) { return (v / 10.0 + 0.001) * kDbPerNeper; }, 0, 254};

constexpr ParamField kFields[] = {
    // Bytes 0 and 9 are not read; they are kept so that a song keeps its bytes.
    {"reserved_0", 0, ParamWidth::u8, 0xFF, 0, 0xFF},
    {"detector", 1, ParamWidth::u8, 0xFF, 0, 0xFE, kDetectorNames},
    {"threshold", 2, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kThreshold},
    {"ratio", 3, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"knee", 4, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kKnee},
    {"detector_time", 5, ParamWidth::u16, 0, 1, 0xFFFF, {}, ParamKind::plain, &kTenthsMs},
    {"release", 7, ParamWidth::u16, 0, 1, 0xFFFF, {}, ParamKind::plain, &kTenthsMs},
    {"reserved_9", 9, ParamWidth::u8, 0xFF, 0, 0xFF},
    {"makeup", 10, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kMakeup},
    {"output_mode", 11, ParamWidth::u8, 0xFF, 0, 0xFE, kModeNames},
};
const ParamLayout kLayout{kFields, {}};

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

const ParamLayout& ScompIIMachine::param_layout() {
    return kLayout;
}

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
    if (p[1] != 0xFF) detector = p[1];
    if (p[2] != 0xFF) {
        // (p - 128) / 2 dB.
        threshold = std::pow(10.0, (p[2] - 128) * 0.5 * 0.05);
        curve_changed = true;
    }
    if (p[3] != 0xFF) {
        // Ratio (1 + p/10) : 1.
        slope = 1.0 / (1.0 + 0.1 * p[3]);
        curve_changed = true;
    }
    if (p[4] != 0xFF) {
        // The 0.001 keeps A finite at byte 0.
        knee = 0.1 * p[4] + 0.001;
        exp_minus_knee = std::exp(-knee);
        curve_changed = true;
    }
    if (const uint16_t t = read_u16(p + 5); t != 0) smoothing = time_coefficient(t);
    if (const uint16_t t = read_u16(p + 7); t != 0) release = time_coefficient(t);
    if (p[10] != 0xFF) makeup = static_cast<float>(std::pow(10.0, p[10] * 0.05));
    if (p[11] != 0xFF) output_mode = p[11];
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

void ScompIIMachine::process_pass(float* buffer, int frames) {
    const bool use_envelope = detector != 0;
    if (use_envelope) {
        for (int i = 0; i < frames; ++i) {
            const float l = buffer[2 * i], r = buffer[2 * i + 1];
            splitter_out[i] = {l, l, r, r};
        }
        splitter.run(splitter_out.data(), frames);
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
                const double l = std::log(static_cast<double>(static_cast<float>(level)));
                const double y = soft_knee.curve(l, slope, knee);
                gain = std::exp(static_cast<double>(static_cast<float>(y))) / level * makeup;
                held += (1.0 - held) * release;
            }
            buffer[2 * i] = static_cast<float>(buffer[2 * i] * gain);
            buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] * gain);
        }
    }
}

}  // namespace halvenmoor
