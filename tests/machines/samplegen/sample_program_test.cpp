/*
 * Pins down the byte form of a sample program and the rules that decide which programs are
 * accepted. Hand-written bytes are decoded into a list of command variants and encoded back, then
 * the same decoder is fed empty, cut short and overlong input. Small builders make programs of one
 * or two commands for the validator, which appends its findings to a list of problems, each an
 * error or a warning. Setup validation starts from raw bytes instead and adds the track count. The
 * last test fixes the layout of the track parameters.
 */
#include "machines/samplegen/sample_program.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "samplegen_test_util.h"

namespace halvenmoor {
namespace {

using namespace test;

// One command of each kind plus an unknown code, written out byte by byte.
std::vector<uint8_t> sample_bytes() {
    // Fields of more than one byte are stored low byte first: 0xB8, 0x01 is 0x01B8 = 440. Data
    // bytes are signed, so 0xF0 reads as -16 and 0x80 as -128. An envelope point takes 17 bytes:
    // four 16-bit fields, the curve as an 8-byte double (1.0 ends in 0xF0, 0x3F) and a flag byte.
    return {5,  // command count
            // generate: 440, 880, length 300, mode 2, hold 3, envelope of 0 points,
            // loop 1..3, lead-in 4, cycle 5, ping-pong 1, 4 data bytes, slot 2
            0, 0xB8, 0x01, 0x70, 0x03, 0x2C, 0x01, 2, 3, 0, 0, 1, 0, 3, 0, 4, 0, 5, 0, 1, 4, 0,
            0x10, 0xF0, 0x7F, 0x80, 2,
            // envelope: length 100, one point (time0 0, level 0xFFFF, curve 1.0, flag 1), slot 1
            1, 100, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 1,
            // combine: source 1, multiply, destination 2
            2, 1, 1, 2,
            // unknown code 9: no fields
            9,
            // filter: 100 .. 5000 Hz, notch, two empty envelopes, slot 3
            3, 100, 0, 0x88, 0x13, 3, 0, 0, 0, 0, 0, 3};
}

TEST(SampleProgram, DecodesEveryCommandAndEncodesTheSameBytes) {
    const std::vector<uint8_t> bytes = sample_bytes();
    SampleProgram p;
    Problems problems;
    ASSERT_TRUE(decode_sample_program(bytes, p, &problems));
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(p.commands.size(), 5u);
    const auto& g = std::get<GenerateCommand>(p.commands[0]);
    EXPECT_EQ(g.start_frequency, 440);
    EXPECT_EQ(g.end_frequency, 880);
    EXPECT_EQ(g.length, 300);
    EXPECT_EQ(g.mode, 2);
    EXPECT_EQ(g.noise_hold, 3);
    EXPECT_EQ(g.frequency_envelope.count, 0);
    EXPECT_EQ(g.loop_start, 1);
    EXPECT_EQ(g.loop_end, 3);
    EXPECT_EQ(g.lead_in, 4);
    EXPECT_EQ(g.cycle_length, 5);
    EXPECT_EQ(g.ping_pong, 1);
    EXPECT_EQ(g.data, (std::vector<int8_t>{16, -16, 127, -128}));
    EXPECT_EQ(g.slot, 2);
    const auto& e = std::get<EnvelopeCommand>(p.commands[1]);
    EXPECT_EQ(e.length, 100);
    ASSERT_EQ(e.envelope.count, 1);
    EXPECT_EQ(e.envelope.points[0].level0, 0xFFFF);
    EXPECT_EQ(e.envelope.points[0].curve, 1.0);
    EXPECT_EQ(e.envelope.points[0].flag, 1);
    EXPECT_EQ(e.slot, 1);
    const auto& c = std::get<CombineCommand>(p.commands[2]);
    EXPECT_EQ(c.source, 1);
    EXPECT_EQ(c.operation, kMultiply);
    EXPECT_EQ(c.destination, 2);
    EXPECT_EQ(std::get<UnknownCommand>(p.commands[3]).code, 9);
    const auto& f = std::get<FilterCommand>(p.commands[4]);
    EXPECT_EQ(f.start_frequency, 100);
    EXPECT_EQ(f.end_frequency, 5000);
    EXPECT_EQ(f.filter_type, kNotchFilter);
    EXPECT_EQ(f.slot, 3);
    // The round trip also covers what is not compared above, such as the filter's empty envelopes
    // and the second half of the envelope point. The unknown command has to come back as its code
    // byte alone.
    EXPECT_EQ(encode_sample_program(p), bytes);
}

TEST(SampleProgram, EmptyAndCutShortPrograms) {
    SampleProgram p;
    // No bytes at all, not even a count, is a valid empty program rather than a cut one.
    EXPECT_TRUE(decode_sample_program({}, p));
    EXPECT_TRUE(p.commands.empty());
    // Counts 0, -128 and -1: empty programs.
    for (uint8_t count : std::initializer_list<uint8_t>{0, 0x80, 0xFF}) {
        // The count is a signed byte, so 0x80 and 0xFF must not be read as 128 and 255. The bytes
        // after it would form a whole combine command (code 2, source 1, operation 2, destination
        // 3), which must stay unread.
        const std::vector<uint8_t> bytes = {count, 2, 1, 2, 3};
        EXPECT_TRUE(decode_sample_program(bytes, p));
        EXPECT_TRUE(p.commands.empty());
    }
    // Every proper prefix of the program is cut short: the commands read in full are kept.
    const std::vector<uint8_t> full = sample_bytes();
    // Starts at 1 because the prefix of length 0 decodes successfully. The same p is used
    // throughout, so decoding has to replace the old commands; appending to them would soon break
    // the size check below.
    for (size_t n = 1; n < full.size(); ++n) {
        Problems problems;
        const std::vector<uint8_t> cut(full.begin(), full.begin() + n);
        EXPECT_FALSE(decode_sample_program(cut, p, &problems)) << n;
        EXPECT_EQ(problems.size(), 1u) << n;
        EXPECT_LT(p.commands.size(), 5u);
    }
    // Trailing bytes after the last command are not part of the program.
    std::vector<uint8_t> longer = full;
    longer.push_back(0x55);
    EXPECT_TRUE(decode_sample_program(longer, p));
    EXPECT_EQ(p.commands.size(), 5u);
}

struct ValidationCase {
    const char* what;
    SampleProgram program;
    const char* expected;  // part of the one error expected; null: no error
};

SampleProgram one(SampleCommand c) {
    SampleProgram p;
    p.commands.push_back(std::move(c));
    return p;
}

SampleProgram two(SampleCommand a, SampleCommand b) {
    SampleProgram p;
    p.commands.push_back(std::move(a));
    p.commands.push_back(std::move(b));
    return p;
}

// At 441 Hz a cycle_length of 100 advances one data sample per output sample: 441 x 100 / 44100 =
// 1. Interpolation can read the sample at loop_end itself, so the data needs loop_end + 1 bytes: a
// loop 2..10 passes with 11 and fails with 10.
GenerateCommand wavetable(int loop_start, int loop_end, int data_bytes) {
    GenerateCommand g = sine(441, 100, 0);
    g.mode = kWavetable;
    g.cycle_length = 100;
    g.loop_start = static_cast<uint16_t>(loop_start);
    g.loop_end = static_cast<uint16_t>(loop_end);
    g.data.assign(data_bytes, 1);
    return g;
}

// The cutoff runs from start (envelope value 0) to end (value 1). Types 2 and 3 divide by sin w,
// with w = 2 pi x cutoff / 44100, which is zero at 0, 22,050 and 44,100 Hz; that is why those
// cutoffs are refused for them, while type 0 may sit at 0 Hz.
FilterCommand band(int type, int start, int end, const EnvelopeDefinition& freq,
                   const EnvelopeDefinition& res) {
    FilterCommand f;
    f.filter_type = static_cast<uint16_t>(type);
    f.start_frequency = static_cast<uint16_t>(start);
    f.end_frequency = static_cast<uint16_t>(end);
    f.frequency_envelope = freq;
    f.resonance_envelope = res;
    f.slot = 0;
    return f;
}

TEST(SampleProgram, ValidationLimits) {
    // Used twice: an error in an envelope command, but accepted in a noise command.
    EnvelopeDefinition negative_curve = envelope({{0, 0.0}, {10, 1.0, -1.0}});
    EnvelopeDefinition too_long = envelope({{0, 0.0}, {48696, 1.0}});
    // Times are in milliseconds, so 100 lasts 4410 samples. In a slot of 2000 samples the ramp
    // gets to about 0.45, which takes a 100..22050 sweep only to about 10,050 Hz.
    EnvelopeDefinition ramp = envelope({{0, 0.0}, {100, 1.0}});
    // Reaches 1.0 after 4410 samples and stays there (a last segment runs out on its final
    // sample, so a plain ramp never shows its target).
    EnvelopeDefinition ramp_and_hold = envelope({{0, 0.0}, {100, 1.0}, {100, 1.0}});
    CombineCommand bad_destination{0, kAdd, 4};
    CombineCommand bad_source{-1, kCopy, 0};
    GenerateCommand slot9 = sine(100, 10, 9);
    GenerateCommand noise_bad_env = sine(100, 10, 0);
    noise_bad_env.mode = kNoise;
    noise_bad_env.frequency_envelope = negative_curve;  // not used by noise
    // A loop of 5..5 is an error when there is data; with none, the loop is not checked.
    GenerateCommand wavetable_no_data = wavetable(5, 5, 0);

    // For the overflow case, w is about 3.134 and sin w about 0.0071. The wide band has r = 4.1,
    // so sinh gets about 1800, far beyond the 710 or so a double can take; the narrow one has r =
    // 0.1 and gets about 44. The empty slot case passes at 0 Hz because no command has filled the
    // slot, so there is nothing to filter.
    const ValidationCase cases[] = {
        {"sine", one(sine(440, 100, 3)), nullptr},
        {"slot 9", one(slot9), "slot 9"},
        {"destination 4", one(bad_destination), "destination 4"},
        {"source -1", one(bad_source), "source -1"},
        {"envelope slot", one(envelope_command(10, ramp, 4)), "slot 4"},
        {"loop ok", one(wavetable(2, 10, 11)), nullptr},
        {"loop equal", one(wavetable(5, 5, 20)), "greater than loop_start"},
        {"loop reversed", one(wavetable(8, 3, 20)), "greater than loop_start"},
        {"data short", one(wavetable(2, 10, 10)), "at least 11"},
        {"no data is silence", one(wavetable_no_data), nullptr},
        {"noise ignores its envelope", one(noise_bad_env), nullptr},
        {"negative curve", one(envelope_command(10, negative_curve, 0)), "curve"},
        {"segment too long", one(envelope_command(10, too_long, 0)), "48695"},
        {"band-pass 100..5000", two(sine(100, 2000, 0), band(2, 100, 5000, ramp, ramp)), nullptr},
        // A run-out frequency envelope gives start_frequency, here 0 Hz.
        {"band-pass from 0 Hz", two(sine(100, 2000, 0), band(2, 0, 5000, run_out(), ramp)),
         "reaches 0"},
        {"low-pass at 0 Hz is fine", two(sine(100, 2000, 0), band(0, 0, 5000, run_out(), ramp)),
         nullptr},
        {"notch across 22,050 Hz", two(sine(100, 4000, 0), band(3, 20000, 24000, ramp, run_out())),
         "22050"},
        {"notch across 44,100 Hz", two(sine(100, 4000, 0), band(3, 40000, 50000, ramp, run_out())),
         "44100"},
        // 22,000 Hz with the widest band: sinh(r w / sin w) overflows.
        {"band-pass near 22,050 Hz",
         two(sine(100, 100, 0), band(2, 22000, 22000, run_out(), hold(1.0))), "overflow"},
        {"band-pass near 22,050 Hz, narrow",
         two(sine(100, 100, 0), band(2, 22000, 22000, run_out(), run_out())), nullptr},
        // The envelope reaches 1.0 (4410 samples) only in a slot long enough for it.
        {"slot too short to reach 22,050 Hz",
         two(sine(100, 2000, 0), band(2, 100, 22050, ramp, run_out())), nullptr},
        {"slot long enough to reach 22,050 Hz",
         two(sine(100, 4500, 0), band(2, 100, 22050, ramp_and_hold, run_out())), "22050"},
        {"empty slot", one(band(2, 0, 0, run_out(), run_out())), nullptr},
    };
    for (const ValidationCase& c : cases) {
        Problems problems;
        validate_sample_program(c.program, problems);
        if (c.expected == nullptr) {
            // The streamed message is evaluated only when the check fails, that is when problems
            // has an element, so problems[0] is not read from an empty list.
            EXPECT_TRUE(problems.empty()) << c.what << ": " << problems[0].message;
        } else {
            // Must be an ASSERT, since the lines below index problems[0]. Exactly one problem is
            // required, so a case that trips a second rule fails too.
            ASSERT_EQ(problems.size(), 1u) << c.what;
            EXPECT_FALSE(problems[0].warning) << c.what;
            EXPECT_NE(problems[0].message.find(c.expected), std::string::npos)
                << c.what << ": " << problems[0].message;
        }
    }
    // A filter type above 3 only warns.
    Problems problems;
    validate_sample_program(one(band(9, 0, 0, run_out(), run_out())), problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].warning);
}

TEST(SampleProgram, SetupValidation) {
    const std::vector<uint8_t> bytes = encode_sample_program(one(sine(440, 100, 0)));
    Problems problems;
    SamplegenMachine::validate_setup(bytes, 16, problems);
    EXPECT_TRUE(problems.empty());
    // 16 tracks is the most accepted. The list is still empty here and validation appends to it,
    // so the one entry comes from this call; later calls need the clear() first.
    SamplegenMachine::validate_setup(bytes, 17, problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message.find("17 tracks"), std::string::npos);
    // A program that does not end within its init data.
    problems.clear();
    // The byte dropped is the slot, the last field of the generate command.
    SamplegenMachine::validate_setup(std::span(bytes).first(bytes.size() - 1), 1, problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message.find("past the end"), std::string::npos);
    // An envelope of 201 points.
    std::vector<uint8_t> big = {1, 1, 10, 0, 201, 0};
    // The header is one command, code 1, length 10 and 201 points. All 201 x 17 = 3417 point bytes
    // are present, so the program decodes to its end and the point count is the only thing to
    // report.
    big.resize(big.size() + 201 * 17, 0);
    big.push_back(0);  // slot
    problems.clear();
    SamplegenMachine::validate_setup(big, 1, problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message.find("201 points"), std::string::npos);
}

// Offsets 0, 1 and 2 put the three parameters one byte apart. Each reserves a value meaning
// "nothing entered": 0 for the note, 0xFF for the other two, which is why volume stops at 254.
TEST(SampleProgram, ParameterLayout) {
    const ParamLayout& layout = SamplegenMachine::param_layout();
    EXPECT_TRUE(layout.global.empty());
    ASSERT_EQ(layout.track.size(), 3u);
    EXPECT_EQ(layout.track[0].name, "note");
    EXPECT_EQ(layout.track[0].no_value, 0);
    EXPECT_EQ(layout.track[0].kind, ParamKind::note);
    EXPECT_EQ(layout.track[1].name, "volume");
    EXPECT_EQ(layout.track[1].offset, 1);
    EXPECT_EQ(layout.track[1].no_value, 0xFF);
    EXPECT_EQ(layout.track[1].max, 254);
    EXPECT_EQ(layout.track[2].name, "delay");
    EXPECT_EQ(layout.track[2].offset, 2);
    EXPECT_EQ(layout.track[2].no_value, 0xFF);
}

}  // namespace
}  // namespace halvenmoor
