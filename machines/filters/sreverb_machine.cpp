#include "sreverb_machine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/float_to_int.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace halvenmoor {
namespace {

constexpr ParamField kFields[] = {
    {"room", 0, ParamWidth::u8, 0, 1, 0xFF},     {"damping", 1, ParamWidth::u8, 0, 1, 0xFF},
    {"wet", 2, ParamWidth::u8, 0xFF, 0, 0xFE},   {"dry", 3, ParamWidth::u8, 0xFF, 0, 0xFE},
    {"width", 4, ParamWidth::u8, 0xFF, 0, 0xFE},
};
const ParamLayout kLayout{kFields, {}};

constexpr uint8_t kCreationDefaults[5] = {128, 128, 0, 64, 128};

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

// One allpass over `n` consecutive line samples: out = b − s; line ← s + b·feedback. The line
// and the signal never overlap.
void allpass_run(float* line, float* s, int n, float feedback) {
    int i = 0;
#if defined(__SSE2__)
    const __m128 fb = _mm_set1_ps(feedback);
    for (; i + 4 <= n; i += 4) {
        const __m128 b = _mm_loadu_ps(line + i);
        const __m128 x = _mm_loadu_ps(s + i);
        _mm_storeu_ps(line + i, _mm_add_ps(x, _mm_mul_ps(b, fb)));
        _mm_storeu_ps(s + i, _mm_sub_ps(b, x));
    }
#endif
    for (; i < n; ++i) {
        const float b = line[i];
        line[i] = s[i] + b * feedback;
        s[i] = b - s[i];
    }
}

// sum[i] += v[i] for n samples.
void add_to(float* sum, const float* v, int n) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(sum + i, _mm_add_ps(_mm_loadu_ps(sum + i), _mm_loadu_ps(v + i)));
    }
#endif
    for (; i < n; ++i) sum[i] += v[i];
}

int32_t tail_from_room(float room) {
    return trunc_to_i32(kTailScale / std::log(room));
}

}  // namespace

SreverbMachine::SreverbMachine(const SongTiming& /*timing*/) {}

const ParamLayout& SreverbMachine::param_layout() {
    return kLayout;
}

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
    const bool has_room = p[0] != 0;
    const bool has_damping = p[1] != 0;
    const bool has_wet = p[2] != 0xFF;
    const bool has_width = p[4] != 0xFF;
    if (has_room) room = room_from_byte(p[0]);
    if (has_damping) damping = static_cast<float>((p[1] - 1) * kInv254 * kDampScale);
    if (has_wet) wet = static_cast<float>(p[2] * (1.0 / 128.0) * kWetScale);
    if (has_width) width = static_cast<float>(p[4] * kWidthScale);
    wet1 = static_cast<float>((width + 1.0) * 0.5 * wet);
    wet2 = static_cast<float>((1.0 - width) * 0.5 * wet);
    if (p[3] != 0xFF) {
        dry = static_cast<float>(p[3] * (1.0 / 128.0) * kDryScale);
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
    for (int done = 0; done < frames; done += kPieceFrames) {
        render_piece(buffer + 2 * done, std::min(kPieceFrames, frames - done), has_input);
    }
    return true;
}

void SreverbMachine::render_piece(float* buffer, int frames, bool has_input) {
    // Mono input of both channels.
    float x[kPieceFrames];
    for (int i = 0; i < frames; ++i) {
        x[i] = has_input ? (buffer[2 * i] + buffer[2 * i + 1]) * kInputGain : 0.0f;
    }

    // What each comb line returns in this piece: the samples written `length` frames ago.
    // A piece is shorter than every line, so it wraps at most once: `first` frames from the
    // index on, the rest from the line's start.
    // Each channel's comb sum is added up comb by comb in comb order, straight from the lines.
    float wet_signal[2][kPieceFrames];
    for (int c = 0; c < kCombs; ++c) {
        const float* line = lines + comb_offset(c);
        const int index = comb_index[c];
        const int first = std::min(frames, comb_length(c) - index);
        for (int i = 0; i < first; ++i) comb_reads[i][c] = line[index + i];
        for (int i = first; i < frames; ++i) comb_reads[i][c] = line[i - first];
        float* sum = wet_signal[c / kCombsPerChannel];
        if (c % kCombsPerChannel == 0) {
            std::copy_n(line + index, first, sum);
            std::copy_n(line, frames - first, sum + first);
        } else {
            add_to(sum, line + index, first);
            add_to(sum + first, line, frames - first);
        }
    }

    // The damping low-pass and feedback of all sixteen combs, frame by frame:
    // store = store·damp1 + out·damp2; line ← x + store·feedback.
    float store[kCombs], damp1[kCombs], damp2[kCombs], feedback[kCombs];
    for (int c = 0; c < kCombs; ++c) {
        store[c] = comb_filter_store[c];
        damp1[c] = comb_damp1[c];
        damp2[c] = comb_damp2[c];
        feedback[c] = comb_feedback[c];
    }
    for (int i = 0; i < frames; ++i) {
        const float xi = x[i];
        for (int c = 0; c < kCombs; ++c) {
            store[c] = store[c] * damp1[c] + comb_reads[i][c] * damp2[c];
            comb_writes[i][c] = xi + store[c] * feedback[c];
        }
    }
    for (int c = 0; c < kCombs; ++c) comb_filter_store[c] = store[c];

    for (int c = 0; c < kCombs; ++c) {
        float* line = lines + comb_offset(c);
        const int length = comb_length(c);
        const int index = comb_index[c];
        const int first = std::min(frames, length - index);
        for (int i = 0; i < first; ++i) line[index + i] = comb_writes[i][c];
        for (int i = first; i < frames; ++i) line[i - first] = comb_writes[i][c];
        comb_index[c] = index + frames < length ? index + frames : index + frames - length;
    }

    // Four allpasses in series per channel: out = b − s; line ← s + b·feedback.
    for (int a = 0; a < kAllpasses; ++a) {
        float* s = wet_signal[a / kAllpassesPerChannel];
        const int length = allpass_length(a);
        const float fb = allpass_feedback[a];
        const int index = allpass_index[a];
        const int first = std::min(frames, length - index);
        allpass_run(lines + allpass_offset(a) + index, s, first, fb);
        allpass_run(lines + allpass_offset(a), s + first, frames - first, fb);
        allpass_index[a] = index + frames < length ? index + frames : index + frames - length;
    }

    // Cross-mix of the two reverberated channels, plus the dry input.
    const float w1 = wet1, w2 = wet2, d = dry;
    for (int i = 0; i < frames; ++i) {
        const float l = wet_signal[0][i];
        const float r = wet_signal[1][i];
        const float in_l = has_input ? buffer[2 * i] : 0.0f;
        const float in_r = has_input ? buffer[2 * i + 1] : 0.0f;
        buffer[2 * i] = l * w1 + r * w2 + in_l * d;
        buffer[2 * i + 1] = r * w1 + l * w2 + in_r * d;
    }
}

}  // namespace halvenmoor
