/*
 * Builds small songs whose machines are probes with set output levels, renders them through
 * render_chunk and checks the samples, the order of process calls and the slot counters. A test
 * describes the graph as an ImageSong, turns it into a Song with probe_song, and sets modes,
 * levels and mutes before it calls render. Sound flows from sources through consumers to the
 * master at record 0, whose mix is scaled by 3 into 16-bit samples. The CallLog receives the
 * probes' calls and is declared before the song that uses it.
 */
#include "player/signal_graph.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/probe_machine.h"

namespace halvenmoor {
namespace {

using namespace halvenmoor::testing;

// Marks rows_applied by hand on the slots after the master's, since these tests call render_chunk
// directly with no sequencer step. The result is interleaved, so frame f has its left sample at 2f
// and its right at 2f + 1.
std::vector<int16_t> render(Song& song, int frames) {
    std::vector<int16_t> out(2 * static_cast<size_t>(frames));
    for (size_t i = 1; i < song.slots.size(); ++i) song.slots[i].rows_applied = true;
    render_chunk(song, out.data(), frames);
    return out;
}

TEST(SignalGraph, ASourceFeedingTwoConsumersIsProcessedOnceAndMixedByBoth) {
    // 1 <- 3, 2 <- 3; the master mixes 1 and 2.
    ImageSong s;
    s.machines = {master_record(120, 4, {1, 2}), machine_record(MachineType::span, {3}),
                  machine_record(MachineType::span, {3}), machine_record(MachineType::span)};
    s.machines[1].gains = {0.5f};
    s.machines[2].gains = {0.25f};
    CallLog log;
    auto song = probe_song(s, log);
    probe(*song, 1).mode = probe(*song, 2).mode = ProbeMachine::Mode::pass_through;
    probe(*song, 3).left = 400.0f;
    probe(*song, 3).right = -800.0f;
    // Drops whatever was logged while the song was set up, so the comparison below sees only the
    // render's calls.
    log.calls.clear();
    const auto out = render(*song, 4);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"process 3", "process 1", "process 2"}));
    // (0.5 + 0.25) x source, x 3.
    EXPECT_EQ(out[0], 900);
    EXPECT_EQ(out[1], -1800);
}

TEST(SignalGraph, ZeroGainMuteAndSilenceLeaveAnInputOutButTheSourceRuns) {
    struct Case {
        const char* name;
        float gain;
        bool mute;
        bool silent;
    };
    for (const Case c : {Case{"gain 0", 0.0f, false, false}, Case{"muted", 1.0f, true, false},
                         Case{"silent", 1.0f, false, true}}) {
        ImageSong s;
        s.machines = {master_record(120, 4, {1}), machine_record(MachineType::span, {2}),
                      machine_record(MachineType::span)};
        s.machines[1].gains = {c.gain};
        CallLog log;
        auto song = probe_song(s, log);
        probe(*song, 1).mode = ProbeMachine::Mode::pass_through;
        probe(*song, 2).left = 100.0f;
        if (c.silent) probe(*song, 2).mode = ProbeMachine::Mode::silent;
        song->slots[2].mute = c.mute;
        const auto out = render(*song, 2);
        EXPECT_EQ(probe(*song, 2).process_calls, 1) << c.name;
        // A gain of 0 would give a zero output even if the source were mixed in, so this flag is
        // what shows that the input was left out.
        EXPECT_FALSE(probe(*song, 1).last_has_input) << c.name;
        EXPECT_EQ(out[0], 0) << c.name;
        // Silent machines count one frame per call; sounding ones count their frames.
        EXPECT_EQ(song->slots[2].samples, c.silent ? 1.0 : 2.0) << c.name;
    }
}

TEST(SignalGraph, MasterLeftAndRightGainsAndMutedMasterInputs) {
    ImageSong s;
    s.machines = {master_record(120, 4, {1, 2}), machine_record(MachineType::span),
                  machine_record(MachineType::span)};
    s.machines[0].left_gains = {1.0f, 1.0f};
    s.machines[0].right_gains = {0.0f, 1.0f};
    CallLog log;
    auto song = probe_song(s, log);
    probe(*song, 1).left = 1000.0f;
    probe(*song, 1).right = 2000.0f;
    probe(*song, 2).left = 5.0f;
    probe(*song, 2).right = 7.0f;
    auto out = render(*song, 3);
    EXPECT_EQ(out[4], 3015);  // (1000 + 5) x 3
    EXPECT_EQ(out[5], 21);    // the first source's right channel never reaches the output
    song->slots[1].mute = true;
    song->slots[2].mute = true;
    out = render(*song, 3);
    EXPECT_EQ(out, std::vector<int16_t>(6, 0));
    // The count adds up over both renders: one call with the inputs open, one with them muted.
    EXPECT_EQ(probe(*song, 1).process_calls, 2);  // muted machines are still processed
}

TEST(SignalGraph, OutputIsTimesThreeTruncatedAndClipped) {
    ImageSong s;
    s.machines = {master_record(120, 4, {1}), machine_record(MachineType::span)};
    CallLog log;
    auto song = probe_song(s, log);
    struct Case {
        float mixed;
        int16_t sample;
    };
    // A mix that is not a number gives 0 (its truncation would be undefined); infinities
    // clip like any value beyond the rails.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values between the rails show truncation toward zero: -0.4 x 3 = -1.2 gives -1, and -10922.6
    // x 3 = -32767.8 gives -32767 where rounding would give -32768.
    for (const Case c : {Case{20000.0f, 32767}, Case{-11000.0f, -32768}, Case{0.3f, 0},
                         Case{-0.4f, -1}, Case{10922.5f, 32767}, Case{-10922.6f, -32767},
                         Case{nan, 0}, Case{-nan, 0}, Case{inf, 32767}, Case{-inf, -32768}}) {
        probe(*song, 1).left = c.mixed;
        probe(*song, 1).right = -c.mixed;
        const auto out = render(*song, 1);
        EXPECT_EQ(out[0], c.sample) << c.mixed;
    }
}

}  // namespace
}  // namespace halvenmoor
