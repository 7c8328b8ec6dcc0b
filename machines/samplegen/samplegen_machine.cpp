#include "machines/samplegen/samplegen_machine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dsp/envelope_state.h"
#include "machines/samplegen/samplegen_kernels.h"

namespace halvenmoor {
namespace {

using TrackOffset = SamplegenMachine::TrackOffset;

// The gain of a start, v/128 of full scale, in dB.
constexpr ParamUnit kVolume{
    ParamQuantity::level, [](uint16_t v, const UnitContext&) { return gain_db(v / 128.0); }, 1,
    254};
constexpr ParamUnit kDelay{ParamQuantity::time, tick_128ths_ms, 0, 254};

constexpr ParamField kTrackFields[] = {
    // 0 no note, 255 stop, anything else starts slot 0 (the value selects nothing else).
    {"note", TrackOffset::note, ParamWidth::u8, 0, 1, 255, {}, ParamKind::note},
    // Gain of the next start: value x 256 (128 is full scale).
    {"volume", TrackOffset::volume, ParamWidth::u8, 0xFF, 0, 254, {}, ParamKind::plain, &kVolume},
    // Start delay in 1/128 of a tick; no value means no delay.
    {"delay", TrackOffset::delay, ParamWidth::u8, 0xFF, 0, 254, {}, ParamKind::plain, &kDelay},
};
constexpr ParamLayout kLayout{{}, kTrackFields};
static_assert(block_bytes(kLayout.global) <= SamplegenMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= SamplegenMachine::kTrackBytes);

// 2 pi / 44100 and 1 / 44100, the program's sample rate.
constexpr double kRadiansPerHz = 0.00014247585732426305;
constexpr double kInvSampleRate = 2.2675736961451248e-05;

bool valid_slot(int8_t slot) {
    return slot >= 0 && slot < kSampleSlots;
}

// Frequency at envelope value e: start + e x (end - start), in Hz.
double frequency_at(uint16_t start, uint16_t end, float e) {
    return start + static_cast<double>(e) * (static_cast<double>(end) - start);
}

// Brings a forward-looping position back below loop_end by whole loop lengths, as
// repeated subtraction does. Every subtraction is exact (the position keeps a whole
// number of steps of its own precision), so skipping a counted run of them changes
// nothing; only the last few are done one by one.
double wrap_forward(double pos, double loop_start, double loop_end) {
    const double span = loop_end - loop_start;
    if (pos < loop_end) return pos;
    const double runs = std::floor((pos - loop_end) / span) - 1.0;
    if (runs >= 1.0) pos -= runs * span;
    while (pos >= loop_end) pos -= span;
    return pos;
}

// The back-and-forth loop: mirrors the position at loop_end (turning backwards) and, once
// looping, at loop_start (turning forwards) until it lies between them. A position exactly
// on loop_end turns backwards without moving. A position beyond loop_end + span goes
// through whole mirror pairs that each take it back 2 x span and leave it moving forwards;
// those are counted rather than done one by one, as in wrap_forward.
void wrap_ping_pong(double& pos, double& dir, bool& looping, double loop_start, double loop_end) {
    const double span = loop_end - loop_start;
    for (;;) {
        if (pos >= loop_end) {
            if (pos == loop_end) {
                dir = -1.0;
                looping = true;
                return;
            }
            const double pairs = std::floor((pos - loop_end - span) / (2.0 * span)) - 1.0;
            if (pairs >= 1.0) {
                pos -= pairs * 2.0 * span;
                dir = 1.0;
                looping = true;
                continue;
            }
            pos = 2.0 * loop_end - pos;
            dir = -1.0;
            looping = true;
        } else if (looping && pos < loop_start) {
            pos = 2.0 * loop_start - pos;
            dir = 1.0;
        } else {
            return;
        }
    }
}

}  // namespace

const ParamLayout SamplegenMachine::kParamLayout = kLayout;

void SamplegenMachine::validate_setup(std::span<const uint8_t> init_data, uint16_t track_count,
                                      Problems& problems) {
    if (track_count > kMaxTracks) {
        problems.push_back(
            {false, "samplegen has " + std::to_string(track_count) + " tracks; at most 16"});
    }
    SampleProgram program;
    decode_sample_program(init_data, program, &problems);
    validate_sample_program(program, problems);
}

void SamplegenMachine::init(std::span<const uint8_t> init_data) {
    noise.seed();
    build_samples(init_data);
}

void SamplegenMachine::set_track_count(int count) {
    track_count = count;
    voices_in_use = std::clamp(count, 0, kMaxTracks);
}

void SamplegenMachine::build_samples(std::span<const uint8_t> init_data) {
    SampleProgram program;
    decode_sample_program(init_data, program);
    run(program);
}

void SamplegenMachine::run(const SampleProgram& program) {
    for (const SampleCommand& command : program.commands) {
        if (const auto* g = std::get_if<GenerateCommand>(&command)) {
            generate(*g);
        } else if (const auto* e = std::get_if<EnvelopeCommand>(&command)) {
            write_envelope(*e);
        } else if (const auto* c = std::get_if<CombineCommand>(&command)) {
            combine(*c);
        } else if (const auto* f = std::get_if<FilterCommand>(&command)) {
            filter(*f);
        }
    }
}

void SamplegenMachine::generate(const GenerateCommand& g) {
    if (!valid_slot(g.slot)) return;
    SampleSlot& slot = slots[g.slot];
    slot.samples.assign(g.length, 0.0f);
    slot.count = g.length;
    float* out = slot.samples.data();
    const int length = g.length;

    if (g.mode == kSine) {
        EnvelopeState env;
        env.trigger(g.frequency_envelope, 0.0, true, 1);
        // Each envelope value sets the phase step to the next sample, so sample 0 is 0.
        double phase = 0.0;
        for (int k = 0; k < length; ++k) {
            out[k] = static_cast<float>(std::sin(phase));
            const float e = env.advance(1, false);
            phase += frequency_at(g.start_frequency, g.end_frequency, e) * kRadiansPerHz;
        }
        return;
    }

    if (g.mode == kNoise) {
        // A new value every noise_hold samples; with 0 or less, one value for the whole slot.
        int counter = g.noise_hold;
        float value = 0.0f;
        for (int k = 0; k < length; ++k) {
            if (counter == g.noise_hold) {
                value = static_cast<float>(noise.next() * (1.0 / 32768.0));
                counter = 0;
            }
            out[k] = value;
            ++counter;
        }
        return;
    }

    // Wavetable: lead_in silent samples, then the data read at a speed set by the frequency,
    // looping between loop_start and loop_end. Data that cannot be played as a loop (none
    // at all, loop points not in order, or fewer than loop_end + 1 bytes) leaves silence.
    EnvelopeState env;
    env.trigger(g.frequency_envelope, 0.0, true, 1);
    const int lead_in = std::min<int>(g.lead_in, length);
    if (lead_in >= length) return;
    const int size = static_cast<int>(g.data.size());
    if (size == 0 || g.loop_end <= g.loop_start || size < g.loop_end + 1) return;
    const int8_t* data = g.data.data();
    const double loop_start = g.loop_start, loop_end = g.loop_end;
    double pos = 0.0, dir = 1.0;
    bool looping = false;
    for (int k = lead_in; k < length; ++k) {
        // pos stays within 0..loop_end, so i and i + 1 lie in the data (i + 1 only matters
        // when pos has a fraction, which means i < loop_end).
        const int i = static_cast<int>(pos);
        const double d0 = data[i];
        const double d1 = i + 1 < size ? data[i + 1] : d0;
        out[k] = static_cast<float>((d0 + (d1 - d0) * (pos - i)) / 128.0);
        const float e = env.advance(1, false);
        pos += frequency_at(g.start_frequency, g.end_frequency, e) * g.cycle_length * dir *
               kInvSampleRate;
        if (g.ping_pong == 0) {
            pos = wrap_forward(pos, loop_start, loop_end);
        } else {
            wrap_ping_pong(pos, dir, looping, loop_start, loop_end);
        }
    }
}

void SamplegenMachine::write_envelope(const EnvelopeCommand& e) {
    if (!valid_slot(e.slot)) return;
    SampleSlot& slot = slots[e.slot];
    slot.samples.assign(e.length, 0.0f);
    slot.count = e.length;
    EnvelopeState env;
    env.trigger(e.envelope, 0.0, true, 1);
    // Sample k is the value after k + 1 one-sample steps.
    for (int k = 0; k < slot.count; ++k) slot.samples[k] = env.advance(1, false);
}

void SamplegenMachine::combine(const CombineCommand& c) {
    if (!valid_slot(c.source) || !valid_slot(c.destination)) return;
    const SampleSlot& src = slots[c.source];
    SampleSlot& dst = slots[c.destination];
    const int n = std::min(src.count, dst.count);
    for (int k = 0; k < n; ++k) {
        switch (c.operation) {
            case kCopy:
                dst.samples[k] = src.samples[k];
                break;
            case kMultiply:
                dst.samples[k] = src.samples[k] * dst.samples[k];
                break;
            default:
                dst.samples[k] = src.samples[k] + dst.samples[k];
                break;
        }
    }
}

void SamplegenMachine::filter(const FilterCommand& f) {
    // filter_type above 3 has no design: the slot stays as it is.
    if (!valid_slot(f.slot) || f.filter_type > kNotchFilter) return;
    SampleSlot& slot = slots[f.slot];
    EnvelopeState freq_env, res_env;
    freq_env.trigger(f.frequency_envelope, 0.0, true, 1);
    res_env.trigger(f.resonance_envelope, 0.0, true, 1);
    float z1 = 0.0f, z2 = 0.0f;
    for (int k = 0; k < slot.count; ++k) {
        const float freq = static_cast<float>(
            frequency_at(f.start_frequency, f.end_frequency, freq_env.advance(1, false)));
        const float resonance = res_env.advance(1, false);
        const SampleFilterCoefficients c = design_sample_filter(f.filter_type, freq, resonance);
        // Transposed direct form II.
        const double x = slot.samples[k];
        const float y = static_cast<float>(c.b0 * x + z1);
        z1 = static_cast<float>(c.b1 * x + static_cast<double>(c.a1) * y + z2);
        z2 = static_cast<float>(c.b2 * x + static_cast<double>(c.a2) * y);
        slot.samples[k] = y;
    }
}

void SamplegenMachine::tick() {
    if (track_params == nullptr) return;
    for (int i = 0; i < voices_in_use; ++i) {
        const uint8_t* p = track_params + kTrackBytes * i;
        const uint8_t note = p[TrackOffset::note], volume = p[TrackOffset::volume];
        const int64_t delay = p[TrackOffset::delay] == 0xFF ? 0 : p[TrackOffset::delay];
        SamplegenVoice& v = voices[i];
        if (volume != 0xFF) v.volume = volume * 256.0f;
        if (note != 0) {
            v.pending_note = note;
            // delay / 128 of a tick, in frames.
            v.countdown = static_cast<int32_t>(
                std::clamp<int64_t>((delay * timing_.samples_per_tick) >> 7, INT32_MIN, kNever));
        }
    }
}

bool SamplegenMachine::process(float* buffer, int frames, bool /*has_input*/) {
    std::fill(buffer, buffer + 2 * frames, 0.0f);
    const SampleSlot& sample = slots[0];
    const float* data = sample.samples.data();
    bool sounding = false;
    for (int t = 0; t < voices_in_use; ++t) {
        SamplegenVoice& v = voices[t];
        v.countdown -= frames;
        if (v.countdown < 0) {
            // Starts (or stops) at the beginning of this block.
            v.countdown = kNever;
            v.position = 0;
            v.playing = v.pending_note != 255;
            if (v.playing) v.gain = v.volume;
        }
        if (!v.playing) continue;
        sounding = true;
        const int n = std::min(frames, sample.count - v.position);
        samplegen_kernels::add_voice(buffer, data + v.position, n, v.gain);
        v.position += std::max(n, 0);
        if (v.position >= sample.count) v.playing = false;
    }
    return sounding;
}

}  // namespace halvenmoor
