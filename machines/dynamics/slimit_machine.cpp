#include "slimit_machine.h"

#include <cmath>

namespace halvenmoor {
namespace {

using Offset = SlimitMachine::Offset;

constexpr ParamValueName kBypassNames[] = {{0, "limit"}, {1, "bypass"}};

// 0.375 dB a step, 0 dB at 128.
constexpr ParamUnit kLevel{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return (v - 128.0) * 0.375; }, 0,
    254};
// 10^((v - 48)/32) ms.
constexpr ParamUnit kRelease{ParamQuantity::time,
                             [](uint16_t v, const UnitContext&) {
                                 return std::pow(10.0, (v - 48.0) / 32.0);
                             },
                             0, 254};

constexpr ParamField kFields[] = {
    {"bypass", Offset::bypass, ParamWidth::u8, 0xFF, 0, 0xFE, kBypassNames},
    // Byte 1 is not read; it is kept so that a song keeps its bytes.
    {"reserved_1", Offset::reserved_1, ParamWidth::u8, 0xFF, 0, 0xFF},
    {"threshold", Offset::threshold, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kLevel},
    {"output_level", Offset::output_level, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain,
     &kLevel},
    {"release", Offset::release, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kRelease},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= SlimitMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= SlimitMachine::kTrackBytes);

// pi to eight decimals, as the window and the release curve are defined with it.
constexpr double kPi8 = 3.14159265;

// 0.375 dB per step, 0 dB at 128.
double level_for(uint8_t p) {
    return std::pow(10.0, (p - 128) * 0.375 * 0.05);
}

}  // namespace

const ParamLayout SlimitMachine::kParamLayout = kLayout;

SlimitMachine::SlimitMachine(const SongTiming& /*timing*/) {
    set_release(kDefaultReleaseByte);
}

double SlimitMachine::release_factor(uint8_t p) {
    const double t = std::pow(10.0, (p - 48) * 0.03125);  // ms
    return std::exp(-1.0 / (t * 44.1));
}

void SlimitMachine::set_release(uint8_t p) {
    release = release_factor(p);
    // R[j] = d^cos((j + 1) pi / 130), written as d (1/d)^(1 - cos): R[63] is almost 1 (a
    // hold right after a peak), R[0] almost d (the full release rate).
    const double inverse = 1.0 / release;
    for (int j = 0; j < kRingFrames; ++j) {
        release_curve[j] = release * std::pow(inverse, 1.0 - std::cos((j + 1) * kPi8 / 130.0));
    }
}

void SlimitMachine::init(std::span<const uint8_t> /*init_data*/) {
    threshold = 1.0;
    output_level = 1.0;
    makeup = 1.0;
    // W[j] falls from about 0.99942 (j = 0, the oldest waiting frame) to about 0.00058.
    for (int j = 0; j < kRingFrames; ++j) {
        fade[j] = (std::cos((j + 1) * kPi8 / 65.0) + 1.0) * 0.5;
    }
    countdown = kLookahead;
    write_index = 0;
    excess = 0.0;
    ring = {};
}

void SlimitMachine::tick() {
    const uint8_t* p = global_params;
    if (p[Offset::bypass] != 0xFF) bypass = p[Offset::bypass];
    if (p[Offset::threshold] != 0xFF) threshold = level_for(p[Offset::threshold]);
    if (p[Offset::output_level] != 0xFF) output_level = level_for(p[Offset::output_level]);
    if (p[Offset::threshold] != 0xFF || p[Offset::output_level] != 0xFF)
        makeup = output_level / threshold;
    if (p[Offset::release] != 0xFF) set_release(p[Offset::release]);
}

namespace {

// std::fmax of two magnitudes, inline instead of a library call on every frame: the larger,
// or the one that is not a NaN (a NaN when both are).
inline double larger_level(double a, double b) {
    return (a >= b || b != b) ? a : b;
}

}  // namespace

bool SlimitMachine::process(float* buffer, int frames, bool has_input) {
    if (!has_input) return false;
    if (bypass != 0) return true;

    // The envelope's state and the settings in locals for the frame loop: as members, every
    // store into the ring could reach them as far as the compiler knows, so each frame
    // would store and reload them on the release's dependency chain.
    constexpr double kFullScale = 1.0 / 32768.0;
    const double t = threshold, o = makeup;
    double e = excess;
    int k = countdown, w = write_index;
    for (int i = 0; i < frames; ++i) {
        const int oldest = (w + 1) & (kRingFrames - 1);

        e *= release_curve[k];
        if (k > 0) --k;

        const double left = buffer[2 * i];
        const double right = buffer[2 * i + 1];
        const double x = larger_level(std::fabs(left), std::fabs(right)) * kFullScale - t;
        if (x > e) {
            // New peak: ramp the 63 waiting frames, oldest first, from gain ~1 to q, the
            // ratio of the new gain to the old.
            const double q = (e + t) / (x + t);
            for (int j = 0; j < kLookahead; ++j) {
                auto& entry = ring[(w + 1 + j) & (kRingFrames - 1)];
                const double f = q + (1.0 - q) * fade[j];
                entry[0] *= f;
                entry[1] *= f;
            }
            e = x;
            k = kLookahead;
        }

        // Gain O / (e + T), as T / (e + T) times the makeup O / T.
        const double gain = t / (e + t);
        ring[w][0] = left * gain * o;
        ring[w][1] = right * gain * o;

        buffer[2 * i] = static_cast<float>(ring[oldest][0]);
        buffer[2 * i + 1] = static_cast<float>(ring[oldest][1]);
        w = oldest;
    }
    excess = e;
    countdown = k;
    write_index = w;
    return true;
}

}  // namespace halvenmoor
