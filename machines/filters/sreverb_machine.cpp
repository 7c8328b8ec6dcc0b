#include "sreverb_machine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "dsp/float_to_int.h"

#include "dsp/allpass.h"
#include "machines/filters/sreverb_kernels.h"

namespace halvenmoor {
namespace {

using Offset = SreverbMachine::Offset;

// The tail after the input stops, -10503 / ln(feedback) frames, with the combs' feedback
// v/255 x 0.28 + 0.7.
constexpr ParamUnit kRoomTail{ParamQuantity::time,
                              [](uint16_t v, const UnitContext&) {
                                  return frames_ms(-10503.0 / std::log(v / 255.0 * 0.28 + 0.7));
                              },
                              1, 255};
// Levels v/128 x 3 (the reverb) and v/128 x 2 (the input), in dB.
constexpr ParamUnit kWetLevel{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return gain_db(v / 128.0 * 3.0); },
    1, 254};
constexpr ParamUnit kDryLevel{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return gain_db(v / 128.0 * 2.0); },
    1, 254};
// v/128.
constexpr ParamUnit kWidth{
    ParamQuantity::share, [](uint16_t v, const UnitContext&) { return v / 1.28; }, 0, 254};

constexpr ParamField kFields[] = {
    {"room", Offset::room, ParamWidth::u8, 0, 1, 0xFF, {}, ParamKind::plain, &kRoomTail},
    {"damping", Offset::damping, ParamWidth::u8, 0, 1, 0xFF},
    {"wet", Offset::wet, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kWetLevel},
    {"dry", Offset::dry, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kDryLevel},
    {"width", Offset::width, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kWidth},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= SreverbMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= SreverbMachine::kTrackBytes);

constexpr std::array<uint8_t, SreverbMachine::kGlobalBytes> kCreationDefaults = [] {
    std::array<uint8_t, SreverbMachine::kGlobalBytes> b{};
    b[Offset::room] = 128;
    b[Offset::damping] = 128;
    b[Offset::wet] = 0;
    b[Offset::dry] = 64;
    b[Offset::width] = 128;
    return b;
}();

// Freeverb's scalings, as single-precision constants: 1/255, 0.28, 0.7, 1/254, 0.4.
constexpr double kInv255 = 0.003921568859368563;
constexpr double kRoomScale = 0.2800000011920929;
constexpr double kRoomOffset = 0.699999988079071;
constexpr double kInv254 = 0.003937007859349251;
constexpr double kDampScale = 0.4000000059604645;
// Freeverb's input gain (0.015), wet scale (3), dry scale (2), and allpass feedback.
constexpr float kInputGain = 0.014999999664723873f;
constexpr double kWetScale = 3.0;
constexpr double kDryScale = 2.0;
constexpr double kWidthScale = 1.0 / 128.0;
constexpr float kAllpassFeedback = 0.5f;
// tail_length = −10503 / ln(room) frames: a sound circulating in the shortest comb (1116
// frames) meets the feedback room once per round, so after tail_length frames it has fallen
// by room^(tail_length/1116) = e^(−10503/1116), about 82 dB.
constexpr double kTailScale = -10503.0;

float room_from_byte(uint8_t v) {
    return static_cast<float>(v * kInv255 * kRoomScale + kRoomOffset);
}

int32_t tail_from_room(float room) {
    return trunc_to_i32(kTailScale / std::log(room));
}

}  // namespace

SreverbMachine::SreverbMachine(const SongTiming& /*timing*/) {}

const ParamLayout SreverbMachine::kParamLayout = kLayout;

std::span<const uint8_t> SreverbMachine::creation_defaults() {
    return kCreationDefaults;
}

int32_t SreverbMachine::tail_length_for_room(uint8_t room_byte) {
    return tail_from_room(room_from_byte(room_byte));
}

void SreverbMachine::init(std::span<const uint8_t> /*init_data*/) {
    // The lines live in the object at fixed places; start them empty.
    for (float& f : allpass_feedback) f = kAllpassFeedback;
    std::fill(std::begin(lines), std::end(lines), 0.0f);
    tail_remaining = 0;
}

void SreverbMachine::tick() {
    const uint8_t* p = global_params;
    // room and damping take 0 as no value, so 255 is their largest value.
    const bool has_room = p[Offset::room] != 0;
    const bool has_damping = p[Offset::damping] != 0;
    const bool has_wet = p[Offset::wet] != 0xFF;
    const bool has_width = p[Offset::width] != 0xFF;
    if (has_room) room = room_from_byte(p[Offset::room]);
    if (has_damping) damping = static_cast<float>((p[Offset::damping] - 1) * kInv254 * kDampScale);
    if (has_wet) wet = static_cast<float>(p[Offset::wet] * (1.0 / 128.0) * kWetScale);
    if (has_width) width = static_cast<float>(p[Offset::width] * kWidthScale);
    wet1 = static_cast<float>((width + 1.0) * 0.5 * wet);
    wet2 = static_cast<float>((1.0 - width) * 0.5 * wet);
    if (p[Offset::dry] != 0xFF) {
        dry = static_cast<float>(p[Offset::dry] * (1.0 / 128.0) * kDryScale);
    } else if (!has_room && !has_damping && !has_wet && !has_width) {
        return;
    }
    const float damp2 = static_cast<float>(1.0 - damping);
    for (int c = 0; c < kCombs; ++c) {
        comb_feedback[c] = room;
        comb_damp1[c] = damping;
        comb_damp2[c] = damp2;
    }
    tail_length = tail_from_room(room);
}

bool SreverbMachine::process(float* buffer, int frames, bool has_input) {
    if (has_input) {
        tail_remaining = tail_length;
    } else {
        if (tail_remaining < 0) return false;
        tail_remaining -= frames;
    }
#if defined(HALVENMOOR_AVX_ENCODING)
    if (cpu_has_avx() && !narrow) {
        render_pieces_avx(buffer, frames, has_input);
        return true;
    }
#endif
    render_pieces(buffer, frames, has_input);
    return true;
}

void SreverbMachine::render_pieces(float* buffer, int frames, bool has_input) {
    for (int done = 0; done < frames; done += kPieceFrames) {
        render_piece(buffer + 2 * done, std::min(kPieceFrames, frames - done), has_input);
    }
}

#if defined(HALVENMOOR_AVX_ENCODING)
// render_pieces in AVX's encoding, the kernels inlined into it.
void SreverbMachine::render_pieces_avx(float* buffer, int frames, bool has_input) {
    render_pieces(buffer, frames, has_input);
}
#endif

void SreverbMachine::render_piece(float* buffer, int frames, bool has_input) {
    float x[kPieceFrames];
    mono_input(buffer, frames, has_input, x);
    sreverb_kernels::CombWindows windows;
    for (int c = 0; c < kCombs; ++c) {
        windows.line[c] = lines + comb_offset(c);
        windows.index[c] = comb_index[c];
        windows.first[c] = std::min(frames, comb_length(c) - comb_index[c]);
    }
    float wet_signal[2][kPieceFrames];
    sum_comb_outputs(windows, frames, wet_signal);
    sreverb_kernels::transfer<false>(windows, comb_reads, frames);
    sreverb_kernels::comb_feedback({comb_filter_store, comb_damp1, comb_damp2, comb_feedback}, x,
                                   comb_reads, comb_writes, frames);
    sreverb_kernels::transfer<true>(windows, comb_writes, frames);
    for (int c = 0; c < kCombs; ++c) {
        const int index = comb_index[c] + frames;
        comb_index[c] = index < comb_length(c) ? index : index - comb_length(c);
    }
    run_allpasses(wet_signal, frames);
    mix_output(buffer, wet_signal, frames, has_input);
}

// The mono input of both channels, scaled by the input gain.
void SreverbMachine::mono_input(const float* buffer, int frames, bool has_input, float* x) {
    sreverb_kernels::mono_input(buffer, frames, has_input, kInputGain, x);
}

// Each channel's comb sum: what its eight combs return in this piece (the samples written
// `length` frames ago), added up comb by comb in comb order, straight from the lines.
void SreverbMachine::sum_comb_outputs(const sreverb_kernels::CombWindows& w, int frames,
                                      float (&wet_signal)[2][kPieceFrames]) {
    sreverb_kernels::sum_lines(w, 0, frames, wet_signal[0]);
    sreverb_kernels::sum_lines(w, kCombsPerChannel, frames, wet_signal[1]);
}

// Four allpasses in series per channel over the comb sums.
void SreverbMachine::run_allpasses(float (&wet_signal)[2][kPieceFrames], int frames) {
    for (int a = 0; a < kAllpasses; ++a) {
        Allpass allpass{lines + allpass_offset(a), allpass_length(a), allpass_index[a],
                        allpass_feedback[a]};
        allpass.run(wet_signal[a / kAllpassesPerChannel], frames);
        allpass_index[a] = allpass.index;
    }
}

// Cross-mix of the two reverberated channels, plus the dry input.
void SreverbMachine::mix_output(float* buffer, const float (&wet_signal)[2][kPieceFrames],
                                int frames, bool has_input) const {
    sreverb_kernels::mix_output(buffer, wet_signal[0], wet_signal[1], frames, has_input, wet1,
                                wet2, dry);
}

}  // namespace halvenmoor
