#pragma once

#include <array>
#include <cstdint>

#include "dsp/envelope_state.h"
#include "fungus_filter_stage.h"
#include "fungus_oscillators.h"

namespace halvenmoor {

class FungusMachine;

// One of the synthesizer's 16 voices, driven by the track of the same index: note
// triggering (delay, length, velocity, pan, note-off, glide), its five envelopes, its
// oscillators and its filter stage.
class FungusVoice {
  public:
    static constexpr int32_t kNothingPending = 2147483647;
    static constexpr uint8_t kNoteOff = 255;

    // Binds the voice to its machine; done once, by the machine's constructor.
    void bind(FungusMachine& machine);

    // Stores a trigger from a track's bytes: delay_byte counts 1/64 of a tick, length_byte
    // is -1 when not given. A trigger without delay is applied at once.
    void schedule(uint8_t note, uint8_t velocity_byte, int delay_byte, int length_byte,
                  uint8_t pan_byte);

    // Carries out the pending trigger.
    void apply();

    // The voice's part of one chunk of n (1..64) oversampled frames: pending trigger and
    // note length, amplitude envelope, rendering when audible, and the filter stage, which
    // adds into `mix` (interleaved stereo from the chunk's first frame). Returns whether
    // anything was added.
    bool process_chunk(float* mix, int n);

    // process_chunk in two parts around the filters, so that the machine can step the
    // filters of two voices through the chunk together: begin_chunk does everything up to
    // them and appends them to `jobs`; it returns whether the filter stage adds to the mix
    // this chunk, and only then, after the jobs have run, finish_chunk adds into `mix` (and
    // returns true).
    bool begin_chunk(int n, FungusFilterStage::Jobs& jobs, std::size_t& count) {
        return !idle() && begin_busy_chunk(n, jobs, count);
    }
    bool finish_chunk(float* mix, int n);

    // Whether a chunk would change nothing and add nothing: the voice is off with nothing
    // pending, its filters' tails are done and their envelopes have run out. Most of a
    // machine's sixteen voices are like this most of the time.
    bool idle() const {
        return !active && pending_countdown == kNothingPending && length_countdown <= 0 &&
               filters.tail_done_a && filters.tail_done_b && filter_a_env.run_out &&
               filter_b_env.run_out;
    }

    // Releases the five envelopes, as a note-off does.
    void release_envelopes();

    bool all_envelopes_run_out() const;

    // Envelopes.
    EnvelopeState amp_env;
    EnvelopeState pm_env;
    EnvelopeState filter_a_env;
    EnvelopeState filter_b_env;
    EnvelopeState pitch_env;

    FungusFilterStage filters;
    FungusOscillators oscillators;

    // Waveform choices taken at note-on (level 0 of a shape).
    const int16_t* osc1_table = nullptr;
    const int16_t* osc2_table = nullptr;
    const int16_t* sub_table = nullptr;

    // Pitch in Hz; -1 until the first note. While glide steps remain, the sounding pitch is
    // current_frequency x glide_factor, and glide_factor grows by glide_rate per frame.
    float current_frequency = -1.0f;
    float target_frequency = 0.0f;
    float glide_rate = 0.0f;
    float glide_factor = 1.0f;
    int32_t glide_steps = 0;

    float velocity = 1.0f;
    float pan = 0.0f;  // -1 left .. +1 right

    int32_t length_countdown = 0;  // oversampled frames; counts down only while positive

    int32_t pending_countdown = kNothingPending;  // oversampled frames
    uint8_t pending_note = 0;
    uint8_t pending_velocity = 0xFF;
    int32_t pending_length = -1;
    uint8_t pending_pan = 0xFF;

    uint8_t current_note = 0;
    bool active = false;

  private:
    void note_on(uint8_t note);
    void render(int n);
    // begin_chunk for a voice that is not idle().
    bool begin_busy_chunk(int n, FungusFilterStage::Jobs& jobs, std::size_t& count);

    FungusMachine* machine_ = nullptr;
    FungusOscillatorSetup setup_;  // render's, formed anew every chunk
};

}  // namespace halvenmoor
