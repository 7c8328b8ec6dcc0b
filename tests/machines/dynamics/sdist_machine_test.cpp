#include "machines/dynamics/sdist_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "param_block.h"

namespace halvenmoor {
namespace {

using Block = test::ParamBlock<SdistMachine>;
using test::noise;
using test::run;
using test::filtered;

EnvelopePoint point(uint16_t time0, uint16_t level, int8_t flag = 0, int16_t time1 = 0) {
    EnvelopePoint p;
    p.time0 = time0;
    p.level0 = p.level1 = level;
    p.time1 = time1;
    p.curve = 0.99;
    p.flag = flag;
    return p;
}

// Rises to full level in 1 ms and holds it in a sustain loop until released.
EnvelopeDefinition held_envelope() {
    EnvelopeDefinition d;
    d.count = 3;
    d.points[0] = point(0, 0);
    d.points[1] = point(1, 65535, kEnvelopeLoopStartFlag);
    d.points[2] = point(1, 65535, kEnvelopeLoopEndFlag);
    return d;
}

struct Fixture {
    SongTiming timing;
    SdistMachine m{timing};
    explicit Fixture(Block block, const EnvelopeDefinition& envelope = {}) {
        SdistSetup setup;
        setup.envelope = envelope;
        const auto init_data = setup.encode();
        m.init(init_data);
        block.apply(m);
    }
};

// Upper level 1000, lower level -1000; each sample alone (the slew limiter is off).
TEST(SdistMachine, ClipAmountsSoftHardAndFold) {
    struct Case {
        int amount;
        float in, out;
    };
    const Case cases[] = {
        {0, 1100.0f, 1100.0f},   {0, -1300.0f, -1300.0f},    // amount 0: off
        {32, 1100.0f, 1050.0f},  {32, -1300.0f, -1150.0f},   // 0.5: half-way back
        {64, 1100.0f, 1000.0f},  {64, -1300.0f, -1000.0f},   // 1: hard clip
        {128, 1100.0f, 900.0f},  {128, -1300.0f, -700.0f},   // 2: mirrored about the level
        {128, 1000.0f, 1000.0f}, {128, -1000.0f, -1000.0f},  // exactly at a level: unchanged
        {64, 999.5f, 999.5f},    {128, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Fixture f(Block()
                      .set("clip_upper", 1000)
                      .set("clip_lower", 1000)
                      .set("clip_amount", static_cast<uint8_t>(c.amount))
                      .set("output_gain", 64));
        std::vector<float> buffer = {c.in, c.in};
        run(f.m, buffer);
        EXPECT_EQ(buffer[0], c.out) << c.amount << " " << c.in;
        EXPECT_EQ(buffer[1], c.out) << c.amount << " " << c.in;
    }
}

TEST(SdistMachine, SlewWordZeroRampsOnePerFrameBeforeTheGain) {
    for (int gain_byte : {64, 72}) {
        Fixture f(Block().set("slew_limit", 0).set("output_gain", static_cast<uint8_t>(gain_byte)));
        const float g = gain_byte == 64 ? 1.0f : 2.0f;
        std::vector<float> signal(2 * 1200);
        for (int n = 0; n < 1200; ++n) {
            signal[2 * n] = 1000.0f;
            signal[2 * n + 1] = -1000.0f;
        }
        run(f.m, signal);
        for (int n = 0; n < 1200; ++n) {
            const float expected = static_cast<float>(std::min(n + 1, 1000));
            ASSERT_EQ(signal[2 * n], g * expected) << n;
            ASSERT_EQ(signal[2 * n + 1], -g * expected) << n;
        }
        EXPECT_EQ(f.m.previous_left, 1000.0f);
        EXPECT_EQ(f.m.previous_right, -1000.0f);
    }
}

TEST(SdistMachine, GainBytes) {
    for (auto [byte, factor] : {std::pair{64, 1.0f}, {72, 2.0f}, {56, 0.5f}, {80, 4.0f}}) {
        Fixture f(Block().set("output_gain", static_cast<uint8_t>(byte)));
        const auto input = noise(200, 20000.0f, 21);
        auto signal = input;
        run(f.m, signal);
        for (size_t i = 0; i < signal.size(); ++i) ASSERT_EQ(signal[i], input[i] * factor) << byte;
    }
}

TEST(SdistMachine, FilterTypesZeroAndFourAreTheSameAndTheFilterStaysOn) {
    std::vector<float> outputs[2];
    for (int i = 0; i < 2; ++i) {
        Fixture f(Block()
                      .set("filter_type", i == 0 ? 0 : 4)
                      .set("filter_cutoff", 50)
                      .set("filter_resonance", 100)
                      .set("output_gain", 64));
        EXPECT_EQ(f.m.filter.coefficients, effect_biquad_table().kind(kLowPass));
        outputs[i] = noise(300, 20000.0f, 22);
        run(f.m, outputs[i]);
    }
    EXPECT_EQ(outputs[0], outputs[1]);

    Fixture f(Block().set("filter_type", 2));
    for (uint8_t v : std::initializer_list<uint8_t>{0, 1, 3, 4, 5, 6, 7, 8, 100, 254, 255}) {
        Block().set("filter_type", v).apply(f.m);
        EXPECT_GT(f.m.filter.type, 0) << int(v);
    }
    // Bytes 8 and above changed nothing: the last type in range (7, notch) is still set.
    EXPECT_EQ(f.m.filter.type, 8);
    EXPECT_EQ(f.m.filter.coefficients, effect_biquad_table().kind(kNotch));
}

TEST(SdistMachine, ATypeChangeZeroesTheStatesAndTheSameTypeDoesNot) {
    Fixture f(Block().set("filter_type", 1).set("filter_cutoff", 70).set("filter_resonance", 60));
    auto states = [&] {
        const TableFilter& k = f.m.filter;
        return std::array<float, 4>{k.left_s1, k.left_s2, k.right_s1, k.right_s2};
    };
    auto signal = noise(100, 20000.0f, 23);
    run(f.m, signal);
    const auto running = states();
    ASSERT_NE(running, (std::array<float, 4>{}));
    Block().set("filter_type", 1).apply(f.m);
    EXPECT_EQ(states(), running);
    Block().set("filter_type", 5).apply(f.m);  // high-pass again, but another type byte
    EXPECT_EQ(states(), (std::array<float, 4>{}));
    EXPECT_EQ(f.m.filter.coefficients, effect_biquad_table().kind(kHighPass));
}

TEST(SdistMachine, TheGateTriggersWithThisTicksMorphRetriggersAndIgnoresOtherValues) {
    // One segment of 100 ms at morph 0 and 200 ms at morph 1.
    EnvelopeDefinition d;
    d.count = 2;
    d.points[0] = point(0, 0);
    d.points[1] = point(100, 65535, 0, 100);
    Fixture f(Block().set("env_morph", 128).set("env_gate", 1), d);
    EXPECT_EQ(f.m.envelope.length[1], 8820);  // 200 ms at 44,100 Hz
    Block().set("env_morph", 0).set("env_gate", 1).apply(f.m);
    EXPECT_EQ(f.m.envelope.length[1], 4410);

    auto signal = noise(256, 1000.0f, 24);
    run(f.m, signal);
    EXPECT_EQ(f.m.envelope.segment, 1);
    EXPECT_EQ(f.m.envelope.samples_left, 4410 - 256);
    const float value = f.m.envelope.value;
    EXPECT_GT(value, 0.0f);

    for (uint8_t v : std::initializer_list<uint8_t>{2, 100, 254, 255}) {
        Block().set("env_gate", v).apply(f.m);
        EXPECT_EQ(f.m.envelope.segment, 1) << int(v);
        EXPECT_EQ(f.m.envelope.samples_left, 4410 - 256) << int(v);
    }
    // A second trigger starts again from the present value.
    Block().set("env_gate", 1).apply(f.m);
    EXPECT_EQ(f.m.envelope.segment, 0);
    EXPECT_EQ(f.m.envelope.value, value);
    run(f.m, signal);
    EXPECT_EQ(f.m.envelope.samples_left, 4410 - 256);
}

TEST(SdistMachine, TheEnvelopeSweepsTheCutoffWithItsValueAtTheEndOfTheBlock) {
    // Held at 1.0 after 1 ms; depth byte 96 (+0.5) on cutoff byte 0 gives step
    // trunc((1.0 x 0.5 + 0) x 127) = 63.
    Fixture f(
        Block().set("filter_type", 0).set("filter_cutoff", 0).set("filter_resonance", 0).set("env_depth", 96).set("env_gate", 1),
        held_envelope());
    std::vector<float> warm(2 * 128, 0.0f);
    run(f.m, warm);
    ASSERT_EQ(f.m.envelope.value, 1.0f);
    const auto input = noise(128, 10000.0f, 25);
    auto signal = input;
    run(f.m, signal);
    EXPECT_EQ(signal, filtered(input, kLowPass, 63, 0));

    // Released, it runs out to 0 and the cutoff falls back to step 0.
    Block().set("env_gate", 0).apply(f.m);
    run(f.m, warm);
    ASSERT_EQ(f.m.envelope.value, 0.0f);
    f.m.filter.clear_state();
    signal = input;
    run(f.m, signal);
    EXPECT_EQ(signal, filtered(input, kLowPass, 0, 0));
}

// After the input stops a block is rendered from zeros while the previous block had a sample
// above 0.01 in its last 8 frames (16 samples; all of a shorter block).
TEST(SdistMachine, TheTailRuleOnTheLast8Frames) {
    struct Case {
        int frames, sample;  // block length and the one sample index set to `level`
        float level;
        bool rings;
    };
    const Case cases[] = {
        {128, 2 * 120, 0.02f, true},       // first sample of the last 8 frames
        {128, 2 * 119 + 1, 0.02f, false},  // just before them
        {128, 255, -0.02f, true},          // the last sample, negative
        {128, 2 * 124, 0.01f, false},      // exactly 0.01 is quiet
        {4, 0, 0.02f, true},               // a short block: every sample counts
    };
    for (const Case& c : cases) {
        Fixture f{Block()};
        std::vector<float> block(2 * c.frames, 0.0f);
        block[c.sample] = c.level;
        ASSERT_TRUE(f.m.process(block.data(), c.frames, true));
        EXPECT_EQ(f.m.ringing, c.rings) << c.frames << " " << c.sample;

        std::vector<float> next(256, 5.0f);
        EXPECT_EQ(f.m.process(next.data(), 128, false), c.rings) << c.sample;
        // A ringing block is rendered from zeros; a silent call leaves the buffer alone.
        EXPECT_EQ(next[0], c.rings ? 0.0f : 5.0f);
        EXPECT_EQ(next[255], c.rings ? 0.0f : 5.0f);
        // Without a filter the zeros stay zeros, so the call after that is silent.
        EXPECT_FALSE(f.m.process(next.data(), 128, false));
    }
}

TEST(SdistMachine, AResonantFilterRingsOutAfterTheInputStops) {
    Fixture f(Block().set("filter_type", 0).set("filter_cutoff", 30).set("filter_resonance", 127).set("slew_limit", 30000));
    const float slew_left = f.m.previous_left;
    std::vector<float> impulse(256, 0.0f);
    impulse[200] = impulse[201] = 20000.0f;  // within the slew limit
    impulse[254] = impulse[255] = 50.0f;     // what the slew limiter keeps
    run(f.m, impulse);
    ASSERT_TRUE(f.m.ringing);
    EXPECT_NE(f.m.previous_left, slew_left);
    const float slew_after = f.m.previous_left;
    ASSERT_EQ(slew_after, 50.0f);

    // The rest of the filter's ringing, computed by the table entry from the same state.
    TableFilter reference(effect_biquad_table());
    reference.type = 1;
    reference.select_kind(kLowPass);
    reference.left_s1 = f.m.filter.left_s1;
    reference.left_s2 = f.m.filter.left_s2;
    reference.right_s1 = f.m.filter.right_s1;
    reference.right_s2 = f.m.filter.right_s2;

    int rendered = 0;
    std::vector<float> block(256);
    while (f.m.process(block.data(), 128, false)) {
        std::vector<float> expected(256, 0.0f);
        reference.run(expected.data(), 128, SdistMachine::unit_value(30),
                      SdistMachine::unit_value(127));
        ASSERT_EQ(block, expected) << rendered;
        ++rendered;
        ASSERT_LT(rendered, 10000);
    }
    EXPECT_GT(rendered, 2);
    // The last rendered block was quiet in its last 8 frames; the slew limiter was skipped.
    for (int i = 240; i < 256; ++i) EXPECT_LE(std::fabs(block[i]), 0.01f);
    EXPECT_EQ(f.m.previous_left, slew_after);
    EXPECT_FALSE(f.m.process(block.data(), 128, false));
}

// process steps each frame through the slew limiter, the gain and the filter together; the
// plain form below runs the stages one after the other over the whole block, as written out
// from the machine's description. Both must give the same bits for every block size.
bool process_plain(SdistMachine& m, float* buffer, int frames, bool has_input) {
    const int samples = 2 * frames;
    if (!has_input) {
        if (!m.ringing) return false;
        std::fill_n(buffer, samples, 0.0f);
    } else {
        if (m.clip_amount > 0.0f) {
            for (int i = 0; i < samples; ++i) {
                const double s = buffer[i];
                if (s > m.upper || s < m.lower) {
                    const double level = s > m.upper ? m.upper : m.lower;
                    buffer[i] = static_cast<float>(s + (level - s) * m.clip_amount);
                }
            }
        }
        float* prev[2] = {&m.previous_left, &m.previous_right};
        for (int i = 0; i < samples; ++i) {
            float& p = *prev[i % 2];
            float s = buffer[i];
            const double d = static_cast<double>(s) - p;
            if (d > m.slew_limit) s = static_cast<float>(p + static_cast<double>(m.slew_limit));
            if (-d > m.slew_limit) s = static_cast<float>(p - static_cast<double>(m.slew_limit));
            p = s;
            buffer[i] = static_cast<float>(s * static_cast<double>(m.gain));
        }
    }
    const float v = m.envelope.advance(frames, false);
    const int step =
        std::clamp(static_cast<int>((static_cast<double>(v) * m.depth + m.cutoff) * 127.0), 0, 127);
    m.filter.run_plain(buffer, frames, static_cast<float>((step + 0.5) / 127.0), m.resonance);
    m.ringing = false;
    for (int i = std::max(0, samples - 16); i < samples; ++i)
        m.ringing = m.ringing || std::fabs(buffer[i]) > 0.01f;
    return true;
}

TEST(SdistMachine, ProcessEqualsTheStagesRunOneAfterTheOther) {
    std::mt19937 rng(44);
    std::uniform_int_distribution<int> byte(0, 254), coin(0, 3);
    for (int frames = 1; frames <= 128; ++frames) {
        Block b;
        b.set("slew_limit", static_cast<uint16_t>(byte(rng) * 40))
            .set("clip_upper", static_cast<uint16_t>(8000 + byte(rng) * 50))
            .set("clip_lower", static_cast<uint16_t>(8000 + byte(rng) * 50))
            .set("clip_amount", static_cast<uint8_t>(byte(rng) % 129))
            .set("output_gain", static_cast<uint8_t>(40 + byte(rng) % 50))
            .set("filter_type", static_cast<uint8_t>(coin(rng) == 0 ? 0xFF : byte(rng) % 8))
            .set("filter_cutoff", static_cast<uint8_t>(byte(rng) % 128))
            .set("filter_resonance", static_cast<uint8_t>(byte(rng) % 128))
            .set("env_depth", static_cast<uint8_t>(byte(rng)))
            .set("env_gate", 1);
        Fixture fast(b, held_envelope());
        Fixture plain(b, held_envelope());
        for (int call = 0; call < 6; ++call) {
            const bool input = coin(rng) != 0;
            std::vector<float> x = noise(frames, 30000.0f, static_cast<unsigned>(rng()));
            std::vector<float> y = x;
            ASSERT_EQ(fast.m.process(x.data(), frames, input),
                      process_plain(plain.m, y.data(), frames, input));
            for (std::size_t i = 0; i < x.size(); ++i) {
                ASSERT_EQ(std::bit_cast<uint32_t>(x[i]), std::bit_cast<uint32_t>(y[i]))
                    << frames << " " << call << " " << i;
            }
            ASSERT_EQ(fast.m.previous_left, plain.m.previous_left);
            ASSERT_EQ(fast.m.previous_right, plain.m.previous_right);
            ASSERT_EQ(fast.m.filter.left_s1, plain.m.filter.left_s1);
            ASSERT_EQ(fast.m.filter.right_s2, plain.m.filter.right_s2);
        }
    }
}

TEST(SdistSetup, EncodesAndDecodesTheEnvelope) {
    SdistSetup setup;
    setup.envelope = held_envelope();
    setup.envelope.points[1].time1 = -1;
    setup.envelope.points[2].curve = 1.0625;
    const auto bytes = setup.encode();
    ASSERT_EQ(bytes.size(), 2u + 3u * 17u);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[1], 0);
    const SdistSetup back = SdistSetup::decode(bytes);
    ASSERT_EQ(back.envelope.count, 3);
    EXPECT_EQ(back.envelope.points[1].time1, -1);
    EXPECT_EQ(back.envelope.points[2].curve, 1.0625);
    EXPECT_EQ(back.envelope.points[2].flag, kEnvelopeLoopEndFlag);
    EXPECT_EQ(back.encode(), bytes);
}

TEST(SdistMachine, ValidateSetup) {
    auto problems_for = [](std::vector<uint8_t> bytes) {
        Problems p;
        SdistMachine::validate_setup(bytes, 0, p);
        return p;
    };
    auto errors = [](const Problems& p) {
        return std::count_if(p.begin(), p.end(), [](const Problem& q) { return !q.warning; });
    };
    SdistSetup setup;
    setup.envelope = held_envelope();
    auto good = setup.encode();
    EXPECT_TRUE(problems_for(good).empty());

    auto cut = good;
    cut.pop_back();  // the last point runs past the end
    EXPECT_GT(errors(problems_for(cut)), 0);
    EXPECT_GT(errors(problems_for({})), 0);

    auto trailing = good;
    trailing.push_back(0);  // read by nothing: a warning
    const Problems p = problems_for(trailing);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(p[0].warning);

    setup.envelope.points[1].time0 = 48696;  // longer than a segment may last at 44,100 Hz
    EXPECT_GT(errors(problems_for(setup.encode())), 0);
    setup.envelope.points[1].time0 = 48695;
    EXPECT_EQ(errors(problems_for(setup.encode())), 0);
}

}  // namespace
}  // namespace halvenmoor
