#pragma once

#include <array>

#include "dsp/envelope_state.h"
#include "dsp/table_filter.h"
#include "fungus_modulation.h"
#include "fungus_settings.h"

namespace halvenmoor {

// A voice's two filters, A and B, each swept by its own cutoff envelope, in series or in
// parallel, with a 24 dB low-pass mode for filter A (two low-pass stages at reduced
// resonance). After the voice falls silent the filters keep running on silence until their
// output has died away, so resonant filters ring out; from then on the stage costs nothing.
class FungusFilterStage {
  public:
    static constexpr int kMaxFrames = 64;
    // Filter types.
    static constexpr int kOff = 0;
    static constexpr int kLowPass24 = 5;
    // Resonance of both stages of the 24 dB mode, relative to filter A's resonance.
    static constexpr double kStageResonance = 0.59375;
    // The quiet test: the last frame of a chunk below this on both channels.
    static constexpr float kQuiet = 0.01f;

    // Table kind of a filter type 1..5 (5 is a low-pass).
    static int kind_of(int type);

    // At the start of a chunk in which the voice sounds: each filter takes its type from the
    // settings when it differs, switching kind and zeroing its state.
    void take_types(int type_a, int type_b);

    // Runs the stage for n (1..64) frames and adds the result into `mix`. `fresh` is true
    // when the voice rendered into work1 this chunk; otherwise the filters ring out on
    // silence. The cutoff envelopes advance by n in every call. Returns whether anything was
    // added.
    bool run(float* mix, int n, bool fresh, EnvelopeState& env_a, EnvelopeState& env_b,
             const FungusChunkValues& c, const FungusSettings& s);

    // The same with each filter run on its own over the whole chunk, one after the other,
    // in plain scalar code, written out as the stage is described: the reference that run
    // (which steps the filters that run in series, or side by side, through the chunk
    // together) must match bit for bit.
    bool run_plain(float* mix, int n, bool fresh, EnvelopeState& env_a, EnvelopeState& env_b,
                   const FungusChunkValues& c, const FungusSettings& s);

    // run in three parts, so that the filters of several voices can step through a chunk
    // together: begin does everything before the filters and appends the filters to run
    // (at most 3) to `jobs`; it returns false when the stage adds nothing this chunk (both
    // tails done), and then finish is not called. After the jobs have run
    // (TableFilter::run_together), finish sets the tail flags and adds into `mix`; it
    // returns true.
    using Jobs = std::array<TableFilter::Job, TableFilter::kMaxJobs>;
    static constexpr std::size_t kMaxJobsPerVoice = 3;
    bool begin(int n, bool fresh, EnvelopeState& env_a, EnvelopeState& env_b,
               const FungusChunkValues& c, const FungusSettings& s, Jobs& jobs, std::size_t& count);
    bool finish(float* mix, int n, const FungusSettings& s);

    TableFilter filter_a{synth_biquad_table()};
    TableFilter filter_a2{synth_biquad_table()};  // second stage of the 24 dB mode
    TableFilter filter_b{synth_biquad_table()};
    bool tail_done_a = true;
    bool tail_done_b = true;

    // Interleaved stereo, kMaxFrames frames used: the voice renders into work1.
    std::array<float, 256> work1{};
    std::array<float, 256> work2{};

  private:
    bool quiet_end(const float* buffer, int n) const;

    // Parallel routing: whether begin found each tail still running.
    bool tail_a_ = false;
    bool tail_b_ = false;
};

}  // namespace halvenmoor
