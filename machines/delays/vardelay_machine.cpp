#include "vardelay_machine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "dsp/avx_encoding.h"
#include "dsp/delay_line.h"
#include "dsp/stereo_sse2.h"
#include "dsp/denormal.h"
#include "dsp/float_to_int.h"
#include "dsp/lfo.h"

namespace halvenmoor {
namespace {

using Offset = VardelayMachine::Offset;

// Single-precision 2 pi (6.2831855) divided by 44100 x 50: one fiftieth of a hertz.
constexpr double kPhaseStepPerUnit = 2.8495172254082298e-6;
// The LFO phase is kept below this many radians.
constexpr double kPhaseWrap = 6.283185308;
// An echo counts as gone once it has fallen by this factor (about -130 dB): a full-scale
// echo is then 0.01 in sample units (0.01 / 32768).
constexpr double kTailDecay = 3.0517578125e-7;

// Fiftieths of a hertz.
constexpr ParamUnit kLfoRate{
    ParamQuantity::frequency, [](uint16_t v, const UnitContext&) { return v / 50.0; }, 0, 254};
// Frames.
constexpr ParamUnit kFrames{
    ParamQuantity::time, [](uint16_t v, const UnitContext&) { return frames_ms(v); }, 0, 65534};
// Tenths of a millisecond.
constexpr ParamUnit kDelayTime{
    ParamQuantity::time, [](uint16_t v, const UnitContext&) { return v / 10.0; }, 0, 65534};
// (v - 64)/64.
constexpr ParamUnit kCentredShare{
    ParamQuantity::share, [](uint16_t v, const UnitContext&) { return (v - 64.0) / 0.64; }, 0,
    254};
// v/127, in dB.
constexpr ParamUnit kDry{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return gain_db(v / 127.0); }, 1,
    254};

constexpr ParamField kFields[] = {
    {"lfo_rate", Offset::lfo_rate, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kLfoRate},
    {"lfo_depth", Offset::lfo_depth, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {}, ParamKind::plain,
     &kFrames},
    {"delay_time", Offset::delay_time, ParamWidth::u16, 0xFFFF, 0, 0xFFFE, {}, ParamKind::plain,
     &kDelayTime},
    {"feedback", Offset::feedback, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain,
     &kCentredShare},
    {"dry", Offset::dry, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kDry},
    {"wet", Offset::wet, ParamWidth::u8, 0xFF, 0, 0xFE, {}, ParamKind::plain, &kCentredShare},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= VardelayMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= VardelayMachine::kTrackBytes);

// Frames the machine renders after its input stops: until an echo that has gone round the
// feedback m times has decayed by kTailDecay, with m = ln(kTailDecay) / ln|f|.
int32_t tail_frames(float feedback, double longest_delay) {
    const double f = std::fabs(static_cast<double>(feedback));
    if (f >= 1.0) return 0;  // no finite decay: the tail counts as over at once
    if (f == 0.0) return trunc_to_i32(longest_delay);
    const double m = std::log(kTailDecay) / std::log(f);
    return trunc_to_i32(longest_delay + std::trunc(m * longest_delay));
}

}  // namespace

const ParamLayout VardelayMachine::kParamLayout = kLayout;

void VardelayMachine::validate_block(const uint8_t* global, Problems& problems) {
    const uint16_t depth_word = read_u16(global + Offset::lfo_depth);
    const uint16_t delay_word = read_u16(global + Offset::delay_time);
    const uint16_t delay_time = delay_word == 0xFFFF ? 0 : delay_word;
    const uint16_t lfo_depth = depth_word == 0xFFFF ? 0 : depth_word;
    const double longest = longest_delay_frames(delay_time, lfo_depth);
    if (longest <= kMaxDelayFrames) return;
    problems.push_back({true, "delay_time " + std::to_string(delay_time) + " with lfo_depth " +
                                  std::to_string(lfo_depth) + " asks for up to " +
                                  std::to_string(static_cast<long>(longest)) +
                                  " frames of delay; the ring " + "holds " +
                                  std::to_string(static_cast<long>(kMaxDelayFrames)) +
                                  ", so longer delays are limited to that"});
}

void VardelayMachine::check_blocks(std::span<const GivenBlock> blocks, const BlockReport& report) {
    constexpr uint16_t kNoWord = 0xFFFF;
    auto write_u16 = [](uint8_t* p, uint16_t v) {
        p[0] = static_cast<uint8_t>(v & 0xFF);
        p[1] = static_cast<uint8_t>(v >> 8);
    };
    // The largest value each word can hold at any time.
    uint16_t max_depth = 0, max_delay = 0;
    for (const GivenBlock& b : blocks) {
        if (b.bytes == nullptr) continue;
        const uint16_t depth = read_u16(b.bytes + Offset::lfo_depth);
        const uint16_t delay = read_u16(b.bytes + Offset::delay_time);
        if (depth != kNoWord) max_depth = std::max(max_depth, depth);
        if (delay != kNoWord) max_delay = std::max(max_delay, delay);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        const GivenBlock& b = blocks[i];
        if (b.bytes == nullptr) continue;
        const bool has_depth = read_u16(b.bytes + Offset::lfo_depth) != kNoWord;
        const bool has_delay = read_u16(b.bytes + Offset::delay_time) != kNoWord;
        // A row that gives neither word leaves the delay where an earlier block set it.
        if (!b.initial && !has_depth && !has_delay) continue;
        std::array<uint8_t, kGlobalBytes> merged;
        std::copy_n(b.bytes, merged.size(), merged.begin());
        std::string note;
        // The initial block's missing words are the machine's starting 0, which
        // validate_block assumes for a no-value word.
        if (!b.initial && !has_depth) {
            write_u16(merged.data() + Offset::lfo_depth, max_depth);
            note = " (taking lfo_depth at " + std::to_string(max_depth) +
                   ", the largest this machine's blocks give: the row keeps the lfo_depth "
                   "that an earlier block set)";
        } else if (!b.initial && !has_delay) {
            write_u16(merged.data() + Offset::delay_time, max_delay);
            note = " (taking delay_time at " + std::to_string(max_delay) +
                   ", the largest this machine's blocks give: the row keeps the delay_time "
                   "that an earlier block set)";
        }
        Problems problems;
        validate_block(merged.data(), problems);
        for (Problem& p : problems) {
            p.message += note;
            report(i, BlockProblem{p, {"delay_time", "lfo_depth"}});
        }
    }
}

void VardelayMachine::init(std::span<const uint8_t> /*init_data*/) {
    phase = 0.0;
    write_pos = 0;
    ring.fill(0.0f);
    cleared = 1;
    tail = 10;
    silent_frames = 0;
}

void VardelayMachine::tick() {
    const uint8_t* p = global_params;
    if (p[Offset::lfo_rate] != 0xFF) phase_step = p[Offset::lfo_rate] * kPhaseStepPerUnit;
    if (read_u16(p + Offset::lfo_depth) != 0xFFFF) depth = read_u16(p + Offset::lfo_depth);
    if (read_u16(p + Offset::delay_time) != 0xFFFF)
        base = read_u16(p + Offset::delay_time) * 4.41;  // 0.1 ms at 44.1 kHz
    if (p[Offset::feedback] != 0xFF)
        feedback = static_cast<float>(p[Offset::feedback] - 64) / 64.0f;
    if (p[Offset::dry] != 0xFF) dry = static_cast<float>(p[Offset::dry]) * (1.0f / 127.0f);
    if (p[Offset::wet] != 0xFF) wet = static_cast<float>(p[Offset::wet] - 64) / 64.0f;
    centre = base + depth;
    tail = tail_frames(feedback, std::min(base + 2.0 * depth, kMaxDelayFrames));
}

// Delay in frames for an LFO value: base + depth x (1 + sine), at most kMaxDelayFrames.
double VardelayMachine::delay_at(double sine) const {
    return std::min(centre + depth * sine, kMaxDelayFrames);
}

bool VardelayMachine::process(float* buffer, int frames, bool has_input) {
    if (has_input) {
        cleared = 0;
        silent_frames = 0;
    } else {
        if (cleared) return false;
        silent_frames += frames;
        if (silent_frames >= tail + 1) {
            cleared = 1;
            ring.fill(0.0f);
        }
        std::fill_n(buffer, 2 * frames, 0.0f);
    }
    return render(buffer, frames);
}

bool VardelayMachine::render(float* buffer, int frames) {
    // The LFO is evaluated at both ends of the block; the delay moves linearly in between.
    const SineLfoEnds lfo = sine_lfo_block(phase, phase_step, frames, kPhaseWrap);
    const double delay = delay_at(lfo.start);
    const double delay_step = (delay_at(lfo.end) - delay) / frames;
#if defined(__SSE2__)
    if (!plain_loop) return render_lanes(buffer, frames, delay, delay_step);
#endif
    return render_plain(buffer, frames, delay, delay_step);
}

bool VardelayMachine::render_plain(float* buffer, int frames, double delay, double delay_step) {
    const double fb = feedback, dry_gain = dry, wet_gain = wet;
    StereoDelayLine<kRingFrames> line{ring.data(), static_cast<uint32_t>(write_pos)};
    bool any = false;
    for (int i = 0; i < frames; ++i) {
        // All reads come before the writes: the buffer and the ring never overlap, but the
        // compiler cannot know that and would read again after every write.
        const auto y = line.read(delay);  // the delay lies in [0, kMaxDelayFrames]
        const double in_l = buffer[2 * i], in_r = buffer[2 * i + 1];
        double y_l = y.left, y_r = y.right;
        if (is_zero_or_denormal(static_cast<float>(y_l))) y_l = 0.0;
        if (is_zero_or_denormal(static_cast<float>(y_r))) y_r = 0.0;
        // The feedback goes back into the ring without limiting.
        line.push(static_cast<float>(in_l + y_l * fb), static_cast<float>(in_r + y_r * fb));
        const float out_l = static_cast<float>(y_l * wet_gain + in_l * dry_gain);
        const float out_r = static_cast<float>(y_r * wet_gain + in_r * dry_gain);
        buffer[2 * i] = out_l;
        buffer[2 * i + 1] = out_r;
        any |= (out_l != 0.0f) | (out_r != 0.0f);
        delay += delay_step;
    }
    write_pos = static_cast<int32_t>(line.write);
    return any;
}

#if defined(__SSE2__)
namespace {

// render_plain's arithmetic with the left channel in lane 0 and the right in lane 1, each
// lane with the plain loop's operations in its order; the two channels share the delay, so
// its whole and fractional parts are found once per frame. Returns whether an output sample
// was not 0; `w` moves on to the frame written next.
__attribute__((always_inline)) inline bool lanes_loop(float* buffer, int frames, double delay,
                                                      double delay_step, float* r, uint32_t& w,
                                                      double feedback, double dry, double wet) {
    constexpr uint32_t kMask = VardelayMachine::kRingFrames - 1;
    const __m128d fb = _mm_set1_pd(feedback), dry_gain = _mm_set1_pd(dry);
    const __m128d wet_gain = _mm_set1_pd(wet);
    int any_bits = 0;
    for (int i = 0; i < frames; ++i) {
        // The delay lies in [0, kMaxDelayFrames], so its floor fits an int32.
        const double whole = std::floor(delay);
        const __m128d g = _mm_set1_pd(delay - whole);
        const uint32_t k = static_cast<uint32_t>(static_cast<int32_t>(whole));
        const __m128d newer = load_frame(r + 2 * ((w - k) & kMask));
        const __m128d older = load_frame(r + 2 * ((w - k - 1) & kMask));
        const __m128d y_wide = _mm_add_pd(newer, _mm_mul_pd(_mm_sub_pd(older, newer), g));
        const __m128d y = flush_lanes(y_wide, _mm_cvtpd_ps(y_wide));
        float* const frame = buffer + 2 * i;
        const __m128d in = load_frame(frame);
        // The feedback goes back into the ring without limiting.
        store_frame(r + 2 * w, _mm_add_pd(in, _mm_mul_pd(y, fb)));
        const __m128 out = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(y, wet_gain), _mm_mul_pd(in, dry_gain)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(frame), _mm_castps_si128(out));
        any_bits |= _mm_movemask_ps(_mm_cmpneq_ps(out, _mm_setzero_ps()));
        w = (w + 1) & kMask;
        delay += delay_step;
    }
    return (any_bits & 3) != 0;
}

#if defined(HALVENMOOR_AVX_ENCODING)
// The same loop in AVX's encoding: the floor becomes one rounding instruction instead of a
// sequence of conversions and masks, and three-operand forms save the register copies.
// Every operation and its rounding are the same.
HALVENMOOR_AVX_CLONE bool lanes_loop_avx(float* buffer, int frames, double delay,
                                                   double delay_step, float* r, uint32_t& w,
                                                   double feedback, double dry, double wet) {
    return lanes_loop(buffer, frames, delay, delay_step, r, w, feedback, dry, wet);
}
#endif

}  // namespace

bool VardelayMachine::render_lanes(float* buffer, int frames, double delay, double delay_step) {
    uint32_t w = static_cast<uint32_t>(write_pos);
    bool any;
#if defined(HALVENMOOR_AVX_ENCODING)
    if (cpu_has_avx() && !narrow_lanes) {
        any = lanes_loop_avx(buffer, frames, delay, delay_step, ring.data(), w, feedback, dry,
                             wet);
    } else
#endif
    {
        any = lanes_loop(buffer, frames, delay, delay_step, ring.data(), w, feedback, dry, wet);
    }
    write_pos = static_cast<int32_t>(w);
    return any;
}
#endif

}  // namespace halvenmoor
