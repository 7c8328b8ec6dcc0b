#pragma once

#include <array>
#include <cstdint>

#include "dsp/noise_generator.h"

namespace halvenmoor {

// What one voice's oscillators need for one chunk, formed by the voice from the settings,
// the chunk values and its envelopes.
struct FungusOscillatorSetup {
    int copies = 1;                     // unison copies, 1..16
    const float* detune = nullptr;      // per copy: frequency factor
    const float* pan_offset = nullptr;  // per copy: added to the voice's pan
    double pan = 0.0;                   // voice pan, -1 left .. +1 right
    double spread = 0.0;                // oscillators 1 and 2 sit at pan -/+ spread
    double base_increment = 0.0;        // C: phase step of oscillator 1 per oversampled frame
    double osc2_ratio = 1.0;            // r2: oscillator 2 frequency over oscillator 1's
    double pitch_factor1 = 1.0;         // LFO pitch factors
    double pitch_factor2 = 1.0;
    int32_t pm_depth = 0;  // D: oscillator 1 phase moves by -V x D
    uint32_t osc1_offset = 0;
    uint32_t osc2_offset = 0;
    double osc1_gain = 0.0;  // g1, g2: balance x volume x velocity
    double osc2_gain = 0.0;
    double sub_gain = 0.0;  // a_sub: sub level x volume x velocity
    int osc1_mode = 0;
    int osc2_mode = 0;
    int combine_mode = 0;
    bool osc1_noise = false;
    bool osc2_noise = false;
    bool hard_sync = false;
    const int16_t* osc1_table = nullptr;  // level 0 of each oscillator's shape
    const int16_t* osc2_table = nullptr;
    const int16_t* sub_table = nullptr;
    // When given, both channels of frame k are finally multiplied by gain x amplitude[k]
    // (amplitude holds n values).
    const float* amplitude = nullptr;
    double gain = 1.0;
};

// The phases of one voice's unison copies and the chunk loop that renders them: oscillator 2,
// oscillator 1 phase-modulated by it (optionally hard-synced to it), and a sub oscillator an
// octave below oscillator 1, read from the band-limited waveform bank without interpolation.
class FungusOscillators {
  public:
    static constexpr int kMaxCopies = 16;
    static constexpr int kMaxChunk = 64;
    // Samples between levels of one shape in the waveform bank.
    static constexpr int kLevelStride = 8192;

    // Band-limit levels for oscillator 1 and the sub oscillator from oscillator 1's phase
    // step K, and for oscillator 2 from its step M: one level per octave, chosen so the
    // highest harmonic stays below the oversampled Nyquist frequency.
    static int osc1_level(uint32_t k);
    static int sub_level(uint32_t k);
    static int osc2_level(uint32_t m);

    // Renders n (1..64) oversampled frames of all copies into `out` (interleaved stereo,
    // cleared here first). Where the processor has AVX, the arithmetic that places the
    // samples runs four frames at a time (render_avx), else, with SSE2, two
    // (render_two_lanes), and without SSE2 one (render_split_plain).
    void render(const FungusOscillatorSetup& s, float* out, int n, NoiseGenerator& noise);

    // render's paths, each with the results of render_plain; public so that each one can be
    // checked where the processor has it. The plain one is built everywhere.
    void render_split_plain(const FungusOscillatorSetup& s, float* out, int n,
                            NoiseGenerator& noise);
    // Without SSE2, the same as render_split_plain.
    void render_two_lanes(const FungusOscillatorSetup& s, float* out, int n, NoiseGenerator& noise);
    static bool avx_available();
    // Only where avx_available(); without AVX, the same as render_two_lanes.
    void render_avx(const FungusOscillatorSetup& s, float* out, int n, NoiseGenerator& noise);

    // The same, computed frame by frame in one loop per copy: the reference that render,
    // which splits the work into a sequential and a vectorisable pass, must match exactly.
    void render_plain(const FungusOscillatorSetup& s, float* out, int n, NoiseGenerator& noise);

    // Note-on phase modes: copy oscillator 1's phases into oscillator 2's, or restart all.
    void copy_osc1_to_osc2() { osc2 = osc1; }
    void reset() {
        osc1 = {};
        osc2 = {};
        sub = {};
    }

    // Phases, 2^32 per cycle, one per copy.
    std::array<uint32_t, kMaxCopies> osc1{};
    std::array<uint32_t, kMaxCopies> osc2{};
    std::array<uint32_t, kMaxCopies> sub{};

    // What one copy needs for one chunk: its stereo weights, its increments and its tables.
    struct Copy {
        double g_left, g_right;  // oscillator 1 at G = clamp(F - spread)
        double h_left, h_right;  // oscillator 2 at H = clamp(F + spread)
        double f_left, f_right;  // sub oscillator at F, not limited
        uint32_t k1, m2, k_sub;  // phase steps of oscillator 1, oscillator 2, sub
        const int16_t* t1;
        const int16_t* t2;
        const int16_t* ts;
    };
    // Everything of a setup that the copies' Copy values are formed from.
    struct CopyInputs {
        double pan, spread, base_increment, pitch_factor1, pitch_factor2, osc2_ratio;
        const int16_t* osc1_table;
        const int16_t* osc2_table;
        const int16_t* sub_table;
        std::array<float, kMaxCopies> detune, pan_offset;  // the first cached_copies used
    };

    // The split loop's Copy values for the last chunk of several copies, kept while the inputs
    // they are formed from stay the same bits (most chunks of a held note). cached_copies is 0
    // when none are kept.
    std::array<Copy, kMaxCopies> cached{};
    CopyInputs cached_inputs{};
    int cached_copies = 0;
};

}  // namespace halvenmoor
