#include "sreverb_machine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "dsp/float_to_int.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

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

    // What each comb line returns in this piece: the samples written `length` frames ago,
    // laid out frame by frame. A piece is shorter than every line, so a line wraps at most
    // once: `first` frames from the index on, the rest from the line's start. Each channel's
    // comb sum is added up comb by comb in comb order, straight from the lines.
    float wet_signal[2][kPieceFrames];
    for (int g = 0; g < kCombs; g += 4) {
        const float* line[4];
        int first[4];
        for (int j = 0; j < 4; ++j) {
            line[j] = lines + comb_offset(g + j);
            first[j] = std::min(frames, comb_length(g + j) - comb_index[g + j]);
        }
        int i = 0;
#if defined(__SSE2__)
        // Four frames of four combs at a time, turned from one row per comb into one row per
        // frame.
        const int together = std::min(std::min(first[0], first[1]), std::min(first[2], first[3]));
        for (; i + 4 <= together; i += 4) {
            __m128 r0 = _mm_loadu_ps(line[0] + comb_index[g] + i);
            __m128 r1 = _mm_loadu_ps(line[1] + comb_index[g + 1] + i);
            __m128 r2 = _mm_loadu_ps(line[2] + comb_index[g + 2] + i);
            __m128 r3 = _mm_loadu_ps(line[3] + comb_index[g + 3] + i);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(comb_reads[i] + g, r0);
            _mm_storeu_ps(comb_reads[i + 1] + g, r1);
            _mm_storeu_ps(comb_reads[i + 2] + g, r2);
            _mm_storeu_ps(comb_reads[i + 3] + g, r3);
        }
#endif
        for (int j = 0; j < 4; ++j) {
            const int c = g + j;
            const int index = comb_index[c];
            for (int k = i; k < first[j]; ++k) comb_reads[k][c] = line[j][index + k];
            for (int k = std::max(i, first[j]); k < frames; ++k) {
                comb_reads[k][c] = line[j][k - first[j]];
            }
            float* sum = wet_signal[c / kCombsPerChannel];
            if (c % kCombsPerChannel == 0) {
                std::copy_n(line[j] + index, first[j], sum);
                std::copy_n(line[j], frames - first[j], sum + first[j]);
            } else {
                add_to(sum, line[j] + index, first[j]);
                add_to(sum + first[j], line[j], frames - first[j]);
            }
        }
    }

    // The damping low-pass and feedback of all sixteen combs, frame by frame:
    // store = store·damp1 + out·damp2; line ← x + store·feedback.
#if defined(__SSE2__)
    // Four combs per register, the filter stores kept in registers across the piece.
    constexpr int kQuads = kCombs / 4;
    __m128 store[kQuads], damp1[kQuads], damp2[kQuads], feedback[kQuads];
    for (int q = 0; q < kQuads; ++q) {
        store[q] = _mm_loadu_ps(comb_filter_store + 4 * q);
        damp1[q] = _mm_loadu_ps(comb_damp1 + 4 * q);
        damp2[q] = _mm_loadu_ps(comb_damp2 + 4 * q);
        feedback[q] = _mm_loadu_ps(comb_feedback + 4 * q);
    }
    for (int i = 0; i < frames; ++i) {
        const __m128 xi = _mm_set1_ps(x[i]);
        for (int q = 0; q < kQuads; ++q) {
            const __m128 out = _mm_loadu_ps(comb_reads[i] + 4 * q);
            store[q] = _mm_add_ps(_mm_mul_ps(store[q], damp1[q]), _mm_mul_ps(out, damp2[q]));
            _mm_storeu_ps(comb_writes[i] + 4 * q,
                          _mm_add_ps(xi, _mm_mul_ps(store[q], feedback[q])));
        }
    }
    for (int q = 0; q < kQuads; ++q) _mm_storeu_ps(comb_filter_store + 4 * q, store[q]);
#else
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

#endif

    // Back into the lines, the same way round.
    for (int g = 0; g < kCombs; g += 4) {
        float* line[4];
        int first[4];
        for (int j = 0; j < 4; ++j) {
            line[j] = lines + comb_offset(g + j);
            first[j] = std::min(frames, comb_length(g + j) - comb_index[g + j]);
        }
        int i = 0;
#if defined(__SSE2__)
        const int together = std::min(std::min(first[0], first[1]), std::min(first[2], first[3]));
        for (; i + 4 <= together; i += 4) {
            __m128 r0 = _mm_loadu_ps(comb_writes[i] + g);
            __m128 r1 = _mm_loadu_ps(comb_writes[i + 1] + g);
            __m128 r2 = _mm_loadu_ps(comb_writes[i + 2] + g);
            __m128 r3 = _mm_loadu_ps(comb_writes[i + 3] + g);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(line[0] + comb_index[g] + i, r0);
            _mm_storeu_ps(line[1] + comb_index[g + 1] + i, r1);
            _mm_storeu_ps(line[2] + comb_index[g + 2] + i, r2);
            _mm_storeu_ps(line[3] + comb_index[g + 3] + i, r3);
        }
#endif
        for (int j = 0; j < 4; ++j) {
            const int c = g + j;
            const int index = comb_index[c];
            for (int k = i; k < first[j]; ++k) line[j][index + k] = comb_writes[k][c];
            for (int k = std::max(i, first[j]); k < frames; ++k) {
                line[j][k - first[j]] = comb_writes[k][c];
            }
            const int length = comb_length(c);
            comb_index[c] = index + frames < length ? index + frames : index + frames - length;
        }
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
