#include "fungus_voice.h"

#include <algorithm>
#include <cmath>

#include "dsp/float_to_int.h"
#include "fungus_machine.h"

namespace halvenmoor {
namespace {

// Phase step of 1 Hz per oversampled frame: 2^32 x 1.1348269254085608e-05 in single
// precision, one 2^(1/756) step above 2^32 / 88200.
constexpr double kPhasePerHz = 48740.4453125;
// 1/12 in single precision, and the frequency of note number 0 (single precision).
constexpr double kTwelfth = 0.0833333358;
constexpr double kNoteZeroHz = static_cast<double>(8.1758f);
// An amplitude below this at both ends of a chunk counts as silence.
constexpr float kSilent = 0.001f;

}  // namespace

void FungusVoice::bind(FungusMachine& machine) {
    machine_ = &machine;
}

void FungusVoice::schedule(uint8_t note, uint8_t velocity_byte, int delay_byte, int length_byte,
                           uint8_t pan_byte) {
    // delay_byte <= 254 and samples per tick stay far below 2^31 / 254.
    pending_countdown = (delay_byte * machine_->samples_per_tick()) >> 6;
    pending_note = note;
    pending_velocity = velocity_byte;
    pending_length = length_byte;
    pending_pan = pan_byte;
    if (pending_countdown == 0) apply();
}

void FungusVoice::apply() {
    pending_countdown = kNothingPending;
    if (pending_velocity != 0xFF) velocity = static_cast<float>(pending_velocity / 128.0);
    if (pending_length != -1) {
        length_countdown = (pending_length * machine_->samples_per_tick()) >> 6;
        pending_length = -1;
    }
    if (pending_pan != 0xFF) pan = static_cast<float>(pending_pan / 64.0 - 1.0);
    if (pending_note == 0) return;
    if (pending_note == kNoteOff) {
        length_countdown = -1;
        current_note = 0;
        release_envelopes();
        return;
    }
    note_on(pending_note);
}

void FungusVoice::note_on(uint8_t note) {
    const FungusSettings& s = machine_->settings();
    // While a note is held, glide keeps the envelopes running unless told to retrigger.
    const bool legato = current_note != 0 && s.glide_time != 0 && s.glide_retrigger == 0;
    if (!legato) {
        constexpr int kScale = FungusInitData::kTimeScale;
        const auto& defs = machine_->init_data().envelopes;
        amp_env.trigger(defs[FungusInitData::kAmplitude], s.amp_env_morph, false, kScale);
        pm_env.trigger(defs[FungusInitData::kPhaseModulation], s.pm_env_morph, false, kScale);
        filter_a_env.trigger(defs[FungusInitData::kFilterA], s.filter_a_env_morph, false, kScale);
        filter_b_env.trigger(defs[FungusInitData::kFilterB], s.filter_b_env_morph, false, kScale);
        pitch_env.trigger(defs[FungusInitData::kPitch], s.pitch_env_morph, false, kScale);
    }
    current_note = note;

    // High nibble octave, low nibble semitone 1..12: note number 12 x octave + semitone - 1.
    const int k = (note & 15) + 12 * (note >> 4) - 1;
    target_frequency = static_cast<float>(std::pow(2.0, k * kTwelfth) * kNoteZeroHz);
    if (current_frequency == -1.0f) current_frequency = target_frequency;

    if (s.glide_time != 0) {
        // Per-frame ratio that covers one octave in glide_time frames, up or down.
        const double per_frame = 1.0 / s.glide_time;
        glide_rate =
            static_cast<float>(target_frequency > current_frequency ? std::pow(2.0, per_frame)
                                                                    : std::pow(0.5, per_frame));
        glide_factor = 1.0f;
        glide_steps =
            trunc_to_i32(std::log(static_cast<double>(target_frequency) / current_frequency) /
                         std::log(static_cast<double>(glide_rate)));
    } else {
        current_frequency = target_frequency;
        glide_steps = 0;
    }

    if (s.phase_mode == 1) oscillators.copy_osc1_to_osc2();
    if (s.phase_mode == 3) oscillators.reset();

    osc1_table = s.osc1_table;
    osc2_table = s.osc2_table;
    sub_table = s.sub_table;
}

void FungusVoice::release_envelopes() {
    amp_env.release();
    pm_env.release();
    filter_a_env.release();
    filter_b_env.release();
    pitch_env.release();
}

bool FungusVoice::all_envelopes_run_out() const {
    return amp_env.run_out && pm_env.run_out && filter_a_env.run_out && filter_b_env.run_out &&
           pitch_env.run_out;
}

bool FungusVoice::process_chunk(float* mix, int n) {
    FungusFilterStage::Jobs jobs;
    std::size_t count = 0;
    if (!begin_chunk(n, jobs, count)) return false;
    TableFilter::run_together({jobs.data(), count}, n);
    return finish_chunk(mix, n);
}

bool FungusVoice::begin_busy_chunk(int n, FungusFilterStage::Jobs& jobs, std::size_t& count) {
    // Only a pending trigger counts down, so an idle voice never fires a stale one.
    if (pending_countdown != kNothingPending) {
        pending_countdown -= n;
        if (pending_countdown < 0) apply();
    }
    if (length_countdown > 0) {
        length_countdown -= n;
        if (length_countdown <= 0) {
            current_note = 0;
            length_countdown = -1;
            release_envelopes();
        }
    }

    const FungusSettings& s = machine_->settings();
    const FungusChunkValues& c = machine_->chunk();
    if (!active) return filters.begin(n, false, filter_a_env, filter_b_env, c, s, jobs, count);

    const float before = amp_env.value;
    const float after = amp_env.advance(n, true);
    if (before < kSilent && after < kSilent) {
        const bool adds = filters.begin(n, false, filter_a_env, filter_b_env, c, s, jobs, count);
        pm_env.advance(n, false);
        pitch_env.advance(n, false);
        // A voice waiting for a delayed trigger stays active, or the trigger would never
        // be counted down and its note never heard.
        if (all_envelopes_run_out() && pending_countdown == kNothingPending) active = false;
        return adds;
    }

    // Rendered with both channels of frame k multiplied by unison gain x amplitude k.
    render(n);
    return filters.begin(n, true, filter_a_env, filter_b_env, c, s, jobs, count);
}

bool FungusVoice::finish_chunk(float* mix, int n) {
    return filters.finish(mix, n, machine_->settings());
}

void FungusVoice::render(int n) {
    const FungusSettings& s = machine_->settings();
    const FungusChunkValues& c = machine_->chunk();

    filters.take_types(s.filter_a_type, s.filter_b_type);

    // Every field is set below; the voice keeps the object so that no call clears it first.
    FungusOscillatorSetup& o = setup_;
    o.sub_gain = static_cast<double>(s.subosc_level) * c.volume * velocity;

    // Phase-modulation depth from its envelope (value at the chunk's end) and the
    // modulated depth parameter.
    const double e = pm_env.advance(n, false);
    const int32_t d0 = trunc_to_i32(e * s.pm_env_amount) + c.pm_depth;
    o.pm_depth = s.pm_invert == 1 ? static_cast<int32_t>(0u - static_cast<uint32_t>(d0)) : d0;

    o.osc1_gain = static_cast<double>(c.osc1_gain) * velocity;
    o.osc2_gain = static_cast<double>(c.osc2_gain) * velocity;

    double base = kPhasePerHz * current_frequency;
    double ratio2 = static_cast<double>(s.osc2_transpose) * s.osc2_fine;

    const double p = pitch_env.advance(n, false);
    const double bend = 1.0 + p * s.pitch_env_amount;
    if (s.pitch_env_target == 0) {
        base *= bend;
    } else {
        ratio2 *= bend;
    }

    if (glide_steps > 0) {
        const int k = std::min(n, glide_steps);
        glide_steps -= k;
        glide_factor =
            static_cast<float>(glide_factor * std::pow(static_cast<double>(glide_rate), k));
        base *= glide_factor;
        if (glide_steps == 0) current_frequency = target_frequency;
    }

    o.copies = s.unison_count;
    o.detune = s.detune_factor.data();
    o.pan_offset = s.pan_offset.data();
    o.pan = pan;
    o.spread = s.osc_spread;
    o.base_increment = base;
    o.osc2_ratio = ratio2;
    o.pitch_factor1 = c.pitch_factor1;
    o.pitch_factor2 = c.pitch_factor2;
    o.osc1_offset = c.osc1_offset;
    o.osc2_offset = c.osc2_offset;
    o.osc1_mode = s.osc1_mode;
    o.osc2_mode = s.osc2_mode;
    o.combine_mode = s.combine_mode;
    o.osc1_noise = s.osc1_noise;
    o.osc2_noise = s.osc2_noise;
    o.hard_sync = s.phase_mode == 2;
    o.osc1_table = osc1_table;
    o.osc2_table = osc2_table;
    o.sub_table = sub_table;
    o.amplitude = amp_env.buffer.data();
    o.gain = s.unison_gain;
    oscillators.render(o, filters.work1.data(), n, machine_->noise());
}

}  // namespace halvenmoor
