#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/noise_generator.h"
#include "machines/samplegen/sample_program.h"
#include "machine_api/machine.h"
#include "machine_api/param_layout.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

// A working buffer of the sample program: mono samples, nominally -1..1.
struct SampleSlot {
    std::vector<float> samples;
    int32_t count = 0;
};

// One track's player of slot 0.
struct SamplegenVoice {
    bool playing = false;
    float gain = 0.0f;               // multiplier of the sample now playing
    int32_t countdown = 2147483647;  // frames until pending_note takes effect; max: never
    float volume = 32768.0f;         // gain the next start uses (track volume 128)
    int32_t pending_note = 0;        // the last nonzero note received; 255 stops
    int32_t position = 0;            // next sample of slot 0 to play
};

// Sample generator: synthesises one sample from the program in its init data, then plays
// it from its start on up to 16 tracks, each at its own volume and after its own delay,
// with the same value on both channels. A generator: its input is ignored.
class SamplegenMachine final : public Machine {
  public:
    static constexpr int kMaxTracks = 16;
    static constexpr int32_t kNever = 2147483647;
    // The four slots' samples at their longest: lengths are 16-bit.
    static constexpr size_t kMaxSampleBytes = size_t{kSampleSlots} * 65535 * sizeof(float);
    // What init allocates at most, beyond the object: the samples.
    static constexpr size_t kMaxInitBytes = kMaxSampleBytes;

    explicit SamplegenMachine(const SongTiming& timing) : timing_(timing) {}

    // Byte offsets of the track group's fields, named as the layout names them.
    struct TrackOffset {
        enum : uint16_t {
            note = 0,
            volume = 1,
            delay = 2,
        };
    };
    // The type's block sizes; its layout lies within them (checked where it is defined).
    static constexpr uint16_t kGlobalBytes = 0;
    static constexpr uint16_t kTrackBytes = 3;
    static const ParamLayout kParamLayout;
    static const ParamLayout& param_layout() { return kParamLayout; }
    // Refuses a track count above 16 and a program that breaks the limits of
    // validate_sample_program or does not end within the init data.
    static void validate_setup(std::span<const uint8_t> init_data, uint16_t track_count,
                               Problems& problems);

    // Seeds the noise generator and runs the program.
    void init(std::span<const uint8_t> init_data) override;
    void tick() override;
    bool process(float* buffer, int frames, bool has_input) override;
    // Voices beyond 16 do not exist: a larger count uses 16.
    void set_track_count(int count) override;

    // Runs the program in `init_data` on the four slots. Commands naming a slot outside 0..3
    // are skipped; the program stops at a command that runs past the end of the data.
    void build_samples(std::span<const uint8_t> init_data);
    void run(const SampleProgram& program);

    std::array<SampleSlot, kSampleSlots> slots;
    NoiseGenerator noise;
    int32_t voices_in_use = 0;  // tracks that have a voice: min(track count, 16)
    std::array<SamplegenVoice, kMaxTracks> voices;

  private:
    void generate(const GenerateCommand& g);
    void write_envelope(const EnvelopeCommand& e);
    void combine(const CombineCommand& c);
    void filter(const FilterCommand& f);

    const SongTiming& timing_;
};

}  // namespace halvenmoor
