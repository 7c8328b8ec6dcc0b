#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "dsp/envelope_definition.h"
#include "machine_api/param_layout.h"

namespace halvenmoor {

// The sample generator's init data in structured form: a program of commands that
// synthesise waveforms into four sample slots, write envelopes into them, combine them and
// filter them. Slot 0 holds the sample the voices play once the program has run.
//
// Byte form (little-endian, packed): an i8 command count (0 or less: an empty program),
// then per command an i8 code and that command's fields in the order of the structs below.
// Envelopes are in the EnvelopeDefinition form. Codes other than 0..3 have no fields.

inline constexpr int kSampleSlots = 4;

enum SampleCommandCode : int8_t { kGenerate = 0, kEnvelope = 1, kCombine = 2, kFilter = 3 };

// generate `mode`; any value other than 0 and 1 plays the wavetable.
enum SampleMode : int8_t { kSine = 0, kNoise = 1, kWavetable = 2 };
// combine `operation`; any value other than 1 and 2 adds.
enum CombineOperation : int8_t { kAdd = 0, kMultiply = 1, kCopy = 2 };
// filter `filter_type`; values above 3 leave the slot unchanged.
enum SampleFilterType : uint16_t {
    kLowPassFilter = 0,
    kHighPassFilter = 1,
    kBandPassFilter = 2,
    kNotchFilter = 3
};

inline constexpr ParamValueName kSampleCommandNames[] = {
    {0, "generate"}, {1, "envelope"}, {2, "combine"}, {3, "filter"}};
inline constexpr ParamValueName kSampleModeNames[] = {{0, "sine"}, {1, "noise"}, {2, "wavetable"}};
inline constexpr ParamValueName kCombineOperationNames[] = {
    {0, "add"}, {1, "multiply"}, {2, "copy"}};
inline constexpr ParamValueName kSampleFilterTypeNames[] = {
    {0, "low_pass"}, {1, "high_pass"}, {2, "band_pass"}, {3, "notch"}};

// Code 0: synthesise `length` samples into `slot`. Every field is stored whatever the mode.
struct GenerateCommand {
    uint16_t start_frequency = 0;  // Hz at frequency envelope value 0
    uint16_t end_frequency = 0;    // Hz at frequency envelope value 1
    uint16_t length = 0;           // samples written to the slot
    int8_t mode = kSine;
    int8_t noise_hold = 0;  // noise: samples each value is held (0 or less: the whole slot)
    EnvelopeDefinition frequency_envelope;
    uint16_t loop_start = 0;    // wavetable: loop start, in data samples
    uint16_t loop_end = 0;      // wavetable: loop end, in data samples
    uint16_t lead_in = 0;       // wavetable: silent samples before the waveform
    uint16_t cycle_length = 0;  // wavetable: data samples per cycle at the nominal frequency
    int8_t ping_pong = 0;       // wavetable: 0 forward loop, other values back and forth
    std::vector<int8_t> data;   // wavetable: 8-bit samples; stored with a u16 data_length
    int8_t slot = 0;
};

// Code 1: write an envelope of `length` samples into `slot`.
struct EnvelopeCommand {
    uint16_t length = 0;
    EnvelopeDefinition envelope;
    int8_t slot = 0;
};

// Code 2: destination = source (op) destination over the shorter of the two counts.
struct CombineCommand {
    int8_t source = 0;
    int8_t operation = kAdd;
    int8_t destination = 0;
};

// Code 3: a biquad over the whole slot whose frequency and resonance follow two envelopes.
struct FilterCommand {
    uint16_t start_frequency = 0;
    uint16_t end_frequency = 0;
    uint16_t filter_type = kLowPassFilter;
    EnvelopeDefinition frequency_envelope;
    EnvelopeDefinition resonance_envelope;
    int8_t slot = 0;
};

// Any other code: one byte, no fields, still one of the program's commands.
struct UnknownCommand {
    int8_t code = -1;
};

using SampleCommand =
    std::variant<GenerateCommand, EnvelopeCommand, CombineCommand, FilterCommand, UnknownCommand>;

struct SampleProgram {
    std::vector<SampleCommand> commands;  // at most 127
};

// Decodes a program from init data. Stops before the first command whose fields run past
// the end of the data: that command and the rest are left out, a problem is added when
// `problems` is given, and the result is false. An envelope of more than 200 points keeps
// its first 200 (and is reported). An empty span is an empty program.
bool decode_sample_program(std::span<const uint8_t> init_data, SampleProgram& program,
                           Problems* problems = nullptr);

// The byte form of a program. For a program that decodes without problems, encoding gives
// back the same bytes, except that a stored count of 0 or less is written as 0.
std::vector<uint8_t> encode_sample_program(const SampleProgram& program);

// Checks what a program needs to run as intended: slot indices 0..3; wavetable loops with
// loop_end > loop_start and at least loop_end + 1 data bytes; envelopes within their limits;
// band-pass and notch filters whose frequency never reaches 0 Hz or a multiple of 22,050 Hz
// (nor comes so close that the coefficients overflow); at most 127 commands. A filter_type
// above 3 only warns. Messages name the command, counted from 1.
void validate_sample_program(const SampleProgram& program, Problems& problems);

// Coefficients of the program's filter for one sample: y = b0 x + z1;
// z1 = b1 x + a1 y + z2; z2 = b2 x + a2 y (a1, a2 already negated).
struct SampleFilterCoefficients {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// Designs the filter at `frequency` Hz with resonance envelope value `resonance`:
// width r = resonance^4 x 160 + 0.1 for low-pass and high-pass, x 4 + 0.1 for band-pass and
// notch. filter_type must be 0..3.
SampleFilterCoefficients design_sample_filter(int filter_type, float frequency, float resonance);

}  // namespace halvenmoor
