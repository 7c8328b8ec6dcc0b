#include <gtest/gtest.h>

#include <vector>

#include "machines/samplegen/samplegen_machine.h"
#include "samplegen_test_util.h"

namespace halvenmoor {
namespace {

using namespace test;

// A machine whose slot 0 is a ramp of `length` samples: sample k = (k + 1) / 4410.
struct Rig {
    explicit Rig(int length = 300, int tracks = 16, int samples_per_tick = 1000) {
        timing.samples_per_tick = samples_per_tick;
        SampleProgram p;
        p.commands.push_back(envelope_command(length, envelope({{0, 0.0}, {100, 1.0}}), 0));
        build(m, p);
        m.set_track_count(tracks);
        block.assign(3 * 16, 0);
        m.track_params = block.data();
    }
    // Sets one track's bytes and ticks.
    void row(int track, uint8_t note, uint8_t volume, uint8_t delay) {
        std::fill(block.begin(), block.end(), 0);
        for (int t = 0; t < 16; ++t) block[3 * t + 1] = block[3 * t + 2] = 0xFF;
        block[3 * track] = note;
        block[3 * track + 1] = volume;
        block[3 * track + 2] = delay;
        m.tick();
    }
    bool process(int frames) {
        out.assign(2 * frames, 123.0f);
        return m.process(out.data(), frames, true);
    }
    static float sample(int k) { return static_cast<float>(k + 1) / 4410.0f; }

    SongTiming timing;
    SamplegenMachine m{timing};
    std::vector<uint8_t> block;
    std::vector<float> out;
};

TEST(SamplegenVoices, NoteStartsInTheNextBlockAtTheCurrentVolume) {
    Rig r;
    EXPECT_FALSE(r.process(128));  // nothing playing yet
    r.row(0, 60, 0xFF, 0xFF);
    ASSERT_TRUE(r.process(128));
    for (int k = 0; k < 128; ++k) {
        ASSERT_FLOAT_EQ(r.out[2 * k], 32768.0f * Rig::sample(k)) << k;
        ASSERT_EQ(r.out[2 * k + 1], r.out[2 * k]) << k;
    }
}

TEST(SamplegenVoices, VolumeChangesOnlyTheNextStart) {
    Rig r;
    r.row(0, 60, 128, 0);
    r.process(128);
    r.row(0, 0, 64, 0xFF);  // no note: the playing sample keeps its gain
    ASSERT_TRUE(r.process(64));
    EXPECT_FLOAT_EQ(r.out[0], 32768.0f * Rig::sample(128));
    r.row(0, 60, 0xFF, 0);  // the next start uses 64 x 256
    ASSERT_TRUE(r.process(64));
    EXPECT_FLOAT_EQ(r.out[0], 16384.0f * Rig::sample(0));
    EXPECT_FLOAT_EQ(r.out[2 * 63], 16384.0f * Rig::sample(63));
}

TEST(SamplegenVoices, DelayFiresInTheBlockWhereTheCountdownGoesNegative) {
    // delay 64 at 1000 samples per tick: (64 x 1000) >> 7 = 500 frames.
    Rig r(300, 16, 1000);
    r.row(3, 60, 0xFF, 64);
    EXPECT_EQ(r.m.voices[3].countdown, 500);
    for (int expected : {372, 244, 116}) {
        EXPECT_FALSE(r.process(128));
        EXPECT_EQ(r.m.voices[3].countdown, expected);
        for (float v : r.out) ASSERT_EQ(v, 0.0f);
    }
    // 116 - 128 = -12: the sample starts at frame 0 of the fourth block.
    ASSERT_TRUE(r.process(128));
    EXPECT_EQ(r.m.voices[3].countdown, SamplegenMachine::kNever);
    EXPECT_FLOAT_EQ(r.out[0], 32768.0f * Rig::sample(0));
    // A countdown equal to the block length fires one block later.
    Rig s(300, 16, 256);
    s.row(0, 60, 0xFF, 64);  // 128 frames
    EXPECT_FALSE(s.process(128));
    EXPECT_TRUE(s.process(128));
    // A second note before the first fired replaces it and restarts the countdown.
    Rig t(300, 16, 1000);
    t.row(0, 60, 0xFF, 64);
    t.process(128);
    t.row(0, 61, 0xFF, 32);
    EXPECT_EQ(t.m.voices[0].countdown, 250);
    EXPECT_EQ(t.m.voices[0].pending_note, 61);
}

TEST(SamplegenVoices, StopAndEndOfSample) {
    Rig r(300);
    r.row(0, 60, 0xFF, 0);
    r.row(1, 60, 0xFF, 0);
    ASSERT_TRUE(r.process(128));
    EXPECT_FLOAT_EQ(r.out[0], 2 * 32768.0f * Rig::sample(0));
    // A stop (note 255) on track 1 fires at its delay: the voice falls silent.
    r.row(1, 255, 0xFF, 0);
    ASSERT_TRUE(r.process(128));
    EXPECT_FALSE(r.m.voices[1].playing);
    EXPECT_FLOAT_EQ(r.out[0], 32768.0f * Rig::sample(128));
    // 300 samples: the third block holds the last 44, then silence.
    ASSERT_TRUE(r.process(128));
    EXPECT_FLOAT_EQ(r.out[2 * 43], 32768.0f * Rig::sample(299));
    for (int k = 44; k < 128; ++k) ASSERT_EQ(r.out[2 * k], 0.0f) << k;
    EXPECT_FALSE(r.m.voices[0].playing);
    // After the last voice has ended: false and a buffer of zeros.
    EXPECT_FALSE(r.process(128));
    for (float v : r.out) ASSERT_EQ(v, 0.0f);
    // An empty slot 0 sounds for no frames but still reports the block.
    Rig e(0);
    e.row(0, 60, 0xFF, 0);
    EXPECT_TRUE(e.process(128));
    EXPECT_FALSE(e.m.voices[0].playing);
    EXPECT_FALSE(e.process(128));
}

TEST(SamplegenVoices, TracksBeyondTheTrackCountAreUntouched) {
    Rig r(300, 2);
    std::fill(r.block.begin(), r.block.end(), 0xFF);
    for (int t = 0; t < 16; ++t) r.block[3 * t] = 60;
    r.m.tick();
    for (int t = 2; t < 16; ++t) {
        EXPECT_EQ(r.m.voices[t].pending_note, 0) << t;
        EXPECT_EQ(r.m.voices[t].countdown, SamplegenMachine::kNever) << t;
    }
    r.m.voices[5].countdown = 0;  // would fire if process looked at it
    ASSERT_TRUE(r.process(128));
    EXPECT_FLOAT_EQ(r.out[0], 2 * 32768.0f * Rig::sample(0));
    EXPECT_FALSE(r.m.voices[5].playing);
    EXPECT_EQ(r.m.voices[5].countdown, 0);
    // More than 16 tracks: 16 voices.
    Rig big(300, 40);
    EXPECT_EQ(big.m.voices_in_use, 16);
    EXPECT_EQ(big.m.track_count, 40);
}

TEST(SamplegenVoices, SixteenVoicesMix) {
    Rig r(300);
    std::fill(r.block.begin(), r.block.end(), 0xFF);
    for (int t = 0; t < 16; ++t) {
        r.block[3 * t] = 60;
        r.block[3 * t + 1] = static_cast<uint8_t>(8 * t);  // gain 2048 t
        r.block[3 * t + 2] = 0;
    }
    r.m.tick();
    ASSERT_TRUE(r.process(100));
    // The sum of 2048 t for t = 0..15 is 2048 x 120.
    for (int k = 0; k < 100; ++k) ASSERT_FLOAT_EQ(r.out[2 * k], 245760.0f * Rig::sample(k)) << k;
}

}  // namespace
}  // namespace halvenmoor
