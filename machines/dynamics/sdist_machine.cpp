#include "sdist_machine.h"

#include <algorithm>
#include <cmath>

#include "dsp/biquad_table.h"
#include "dsp/byte_cursor.h"
#include "dsp/float_to_int.h"

#include "machines/dynamics/sdist_kernels.h"

namespace halvenmoor {
namespace {

using Offset = SdistMachine::Offset;

// 4 to 7 select low-pass to notch as 0 to 3 do; they have no names of their own. 8 and
// above lie outside the table.
constexpr ParamValueName kFilterNames[] = {
    {0, "low_pass"}, {1, "high_pass"}, {2, "band_pass"}, {3, "notch"}};
constexpr ParamValueName kGateNames[] = {{0, "release"}, {1, "trigger"}};

// A clip level v of the 16-bit full scale (32768), in dB.
constexpr ParamUnit kClipLevel{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return gain_db(v / 32768.0); }, 1,
    65534};
// 2^((v - 64)/8), in dB.
constexpr ParamUnit kOutputGain{ParamQuantity::level,
                                [](uint16_t v, const UnitContext&) {
                                    return gain_db(std::pow(2.0, (v - 64.0) / 8.0));
                                },
                                0, 254};
// The cutoff of the table step that byte v selects (v/127 in single precision, truncated).
constexpr ParamUnit kCutoff{ParamQuantity::frequency,
                            [](uint16_t v, const UnitContext&) {
                                return biquad_step_hz(
                                    biquad_step(SdistMachine::unit_value(static_cast<uint8_t>(v))));
                            },
                            0, 127};

constexpr ParamField kFields[] = {
    {"slew_limit", Offset::slew_limit, ParamWidth::u16, 0xFFFF, 0, 0xFFFE},
    {"clip_upper", Offset::clip_upper, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {}, ParamKind::plain,
     &kClipLevel},
    {"clip_lower", Offset::clip_lower, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {}, ParamKind::plain,
     &kClipLevel},
    {"clip_amount", Offset::clip_amount, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"output_gain", Offset::output_gain, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain,
     &kOutputGain},
    {"filter_type", Offset::filter_type, ParamWidth::u8, 0xFF, 0, 7, kFilterNames},
    {"filter_cutoff", Offset::filter_cutoff, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain,
     &kCutoff},
    {"filter_resonance", Offset::filter_resonance, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"env_depth", Offset::env_depth, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"env_morph", Offset::env_morph, ParamWidth::u8, 0xFF, 0, 0xFE},
    // Values other than 0 and 1 do nothing; 0xFF is the one written for "not given".
    {"env_gate", Offset::env_gate, ParamWidth::u8, 0xFF, 0, 1, kGateNames},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= SdistMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= SdistMachine::kTrackBytes);

constexpr int kTimeScale = 1;  // the envelope runs at 44,100 Hz

}  // namespace

SdistSetup SdistSetup::decode(std::span<const uint8_t> init_data) {
    SdistSetup setup;
    ByteCursor cursor(init_data);
    setup.envelope.reset();
    setup.envelope.read(cursor);
    return setup;
}

std::vector<uint8_t> SdistSetup::encode() const {
    std::vector<uint8_t> out;
    envelope.write(out);
    return out;
}

const ParamLayout SdistMachine::kParamLayout = kLayout;

void SdistMachine::validate_setup(std::span<const uint8_t> init_data, uint16_t /*track_count*/,
                                  Problems& problems) {
    ByteCursor cursor(init_data);
    EnvelopeDefinition definition;
    definition.reset();
    if (!read_envelope_checked(cursor, definition, "sdist envelope", problems)) return;
    validate_envelope(definition, kTimeScale, "sdist envelope", problems);
    if (cursor.remaining() > 0) {
        problems.push_back({true, "sdist init data: " + std::to_string(cursor.remaining()) +
                                      " byte(s) after the envelope are not read"});
    }
}

SdistMachine::SdistMachine(const SongTiming& /*timing*/) {
    // The filter starts off, on the low-pass part of the table, with zero states.
    filter.type = 0;
    filter.select_kind(kLowPass);
    filter.clear_state();
    cutoff = unit_value(127);
    resonance = unit_value(0);
}

void SdistMachine::init(std::span<const uint8_t> init_data) {
    shape.reset();
    ByteCursor cursor(init_data);
    shape.read(cursor);
}

void SdistMachine::tick() {
    const uint8_t* p = global_params;
    // Largest change from one frame to the next: the word plus one, so 0 still allows 1.
    if (const uint16_t w = read_u16(p + Offset::slew_limit); w != 0xFFFF)
        slew_limit = static_cast<float>(w + 1);
    if (const uint16_t w = read_u16(p + Offset::clip_upper); w != 0xFFFF)
        upper = static_cast<float>(w);
    if (const uint16_t w = read_u16(p + Offset::clip_lower); w != 0xFFFF)
        lower = -static_cast<float>(w);
    // 64 is 1 (hard clip), 128 is 2 (mirror about the level).
    if (p[Offset::clip_amount] != 0xFF)
        clip_amount = static_cast<float>(p[Offset::clip_amount]) / 64.0f;
    // 64 is unity; 8 steps double the gain.
    if (p[Offset::output_gain] != 0xFF)
        gain = static_cast<float>(std::pow(2.0, (p[Offset::output_gain] - 64) * 0.125));
    if (const uint8_t v = p[Offset::filter_type]; v <= 7 && v + 1 != filter.type) {
        // Once set, the filter stays on; 8 to 254 lie outside the table and change nothing.
        filter.type = v + 1;
        filter.select_kind(v <= 3 ? v : v - 4);
        filter.clear_state();
    }
    if (p[Offset::filter_cutoff] != 0xFF) cutoff = unit_value(p[Offset::filter_cutoff]);
    if (p[Offset::filter_resonance] != 0xFF) resonance = unit_value(p[Offset::filter_resonance]);
    if (p[Offset::env_depth] != 0xFF)
        depth = static_cast<float>((p[Offset::env_depth] - 64) / 64.0);
    if (p[Offset::env_morph] != 0xFF) morph = static_cast<float>(p[Offset::env_morph]) / 128.0f;
    // The gate comes last, so it triggers with this tick's morph.
    if (p[Offset::env_gate] == 1) {
        envelope.trigger(shape, morph, false, kTimeScale);
    } else if (p[Offset::env_gate] == 0) {
        envelope.release();
    }
}

using sdist_kernels::Slew;

// A block runs through four steps: the clipper, the envelope's move (which sets the filter's
// cutoff), the slew limiter with the gain and the filter side by side, and the check for a
// filter still ringing.
bool SdistMachine::process(float* buffer, int frames, bool has_input) {
    const int samples = 2 * frames;
    if (!has_input) {
        if (!ringing) return false;
        // Let the filter ring out from silence; the slew limiter keeps its last values.
        std::fill_n(buffer, samples, 0.0f);
    } else if (clip_amount > 0.0f) {
        clip(buffer, samples);
    }
    // The envelope moves once per block; its value at the end of the block sets the cutoff.
    const float v = envelope.advance(frames, false);
    slew_and_filter(buffer, frames, has_input, v);
    ringing = rings(buffer, samples);
    return true;
}

void SdistMachine::clip(float* buffer, int samples) const {
    sdist_kernels::clip(buffer, samples, upper, lower, clip_amount);
}

float SdistMachine::swept_cutoff(float envelope_value) const {
    const int step = std::clamp(
        trunc_to_i32((static_cast<double>(envelope_value) * depth + cutoff) * 127.0), 0, 127);
    // The step is found in double precision above; the filter is handed the middle of that
    // step, which it truncates back to the same step.
    return static_cast<float>((step + 0.5) / 127.0);
}

void SdistMachine::slew_and_filter(float* buffer, int frames, bool has_input,
                                   float envelope_value) {
    Slew slew(previous_left, previous_right, slew_limit, gain);
    if (filter.on()) {
        // Each frame goes through the slew limiter, the gain and then the filter, so that
        // the limiter's and the filter's dependency chains overlap.
        TableFilter::Stepper stepper(filter, swept_cutoff(envelope_value), resonance);
        if (has_input) {
            for (int i = 0; i < frames; ++i) {
                slew.step(buffer + 2 * i);
                stepper.step(buffer + 2 * i);
            }
        } else {
            for (int i = 0; i < frames; ++i) stepper.step(buffer + 2 * i);
        }
        stepper.store();
    } else if (has_input) {
        for (int i = 0; i < frames; ++i) slew.step(buffer + 2 * i);
    }
    if (has_input) slew.store(previous_left, previous_right);
}

bool SdistMachine::rings(const float* buffer, int samples) {
    for (int i = std::max(0, samples - kRingSamples); i < samples; ++i) {
        if (std::fabs(buffer[i]) > kRingLevel) return true;
    }
    return false;
}

}  // namespace halvenmoor
