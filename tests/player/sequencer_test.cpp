#include "player/sequencer.h"

#include <gtest/gtest.h>

#include "tests/support/probe_machine.h"

namespace halvenmoor {
namespace {

using namespace halvenmoor::testing;

// A master at 125 BPM x 6 TPB (3,528 frames per tick) and one span probe.
ImageSong span_song() {
    ImageSong s;
    s.machines = {master_record(125, 6, {1}), machine_record(MachineType::span)};
    s.end_tick = 1000;
    return s;
}

// Renders `ticks` whole ticks.
void run_ticks(Song& song, int ticks) {
    std::vector<int16_t> out(2 * 8192);
    for (int t = 0; t < ticks; ++t) render_frames(song, out.data(), song.timing.samples_per_tick);
}

// Global byte 0 of each tick the probe received after its creation tick.
std::vector<int> ticked_values(Song& song, int slot = 1) {
    std::vector<int> v;
    const auto& ticks = probe(song, slot).ticks;
    for (size_t i = 1; i < ticks.size(); ++i) v.push_back(ticks[i][0]);
    return v;
}

TEST(Sequencer, EventValues) {
    // Tick 0 play 0; tick 2 value 2 (nothing) and 15 (nothing); tick 3 restart with
    // pattern 1; tick 4 mute; tick 5 stop; tick 7 mute then play in one tick. Events happen
    // at their ticks whatever order the track stores them in; events of one tick keep their
    // stored order. Ticks are unsigned: tick -1 is 2^32 - 1, after the end of this song.
    const std::vector<std::vector<ImageEvent>> stored_orders = {
        {{0, 16}, {2, 2}, {2, 15}, {3, 17}, {4, 0}, {5, 1}, {7, 0}, {7, 16}},
        {{7, 0}, {-1, 17}, {5, 1}, {2, 2}, {7, 16}, {4, 0}, {3, 17}, {2, 15}, {0, 16}},
    };
    for (const std::vector<ImageEvent>& events : stored_orders) {
        SCOPED_TRACE(::testing::Message() << "first stored tick " << events[0].tick);
        ImageSong s = span_song();
        s.machines[1].patterns = {byte_pattern({10, 11, 12, 13}), byte_pattern({20, 21})};
        s.tracks = {{1, events}};
        CallLog log;
        auto song = probe_song(s, log);
        MachineSlot& slot = song->slots[1];
        run_ticks(*song, 5);
        EXPECT_EQ(ticked_values(*song), (std::vector<int>{10, 11, 12, 20, 21}));
        EXPECT_TRUE(slot.mute);  // muted at tick 4, still processed and ticked
        run_ticks(*song, 2);
        EXPECT_EQ(ticked_values(*song).size(), 5u);  // pattern 1 had ended; stop keeps the rest
        EXPECT_TRUE(slot.mute);
        run_ticks(*song, 1);
        EXPECT_FALSE(slot.mute);
        EXPECT_EQ(ticked_values(*song).back(), 10);
        run_ticks(*song, 20);
        EXPECT_EQ(ticked_values(*song).size(), 9u);  // pattern 0 played to its end, no more
    }
}

TEST(Sequencer, TwoPatternsOnOneMachineTickSlotZeroFirst) {
    ImageSong s = span_song();
    s.machines[1].patterns = {byte_pattern({1, 2}), byte_pattern({50})};
    s.tracks = {{1, {{0, 16}}}, {1, {{0, 17}}}};
    CallLog log;
    auto song = probe_song(s, log);
    run_ticks(*song, 3);
    EXPECT_EQ(ticked_values(*song), (std::vector<int>{1, 50, 2}));
    EXPECT_EQ(song->slots[1].pattern_slots[1], nullptr);  // one-row pattern: empty after its tick
}

TEST(Sequencer, TempoRowsAndTheirFallback) {
    ImageSong s = span_song();
    ImageRow faster, slower, back;
    faster.tempo = tempo_block(120, 0xFF);  // 120 x 6
    slower.tempo = tempo_block(0xFFFF, 4);  // 125 x 4: falls back to the master's BPM
    back.tempo = tempo_block(0xFFFF, 0xFF);
    s.machines[0].patterns = {{0, {faster, slower, back}}, {0, {faster}}};
    s.tracks = {{0, {{0, 16}}}, {0, {{1, 17}}}};  // the second master track never sets tempo
    CallLog log;
    auto song = probe_song(s, log);
    std::vector<int32_t> lengths;
    for (int t = 0; t < 4; ++t) {
        std::vector<int16_t> out(2 * 8192);
        render_frames(*song, out.data(), 1);  // starts the tick
        lengths.push_back(song->timing.samples_per_tick);
        render_frames(*song, out.data(), song->timing.samples_per_tick - 1);
    }
    EXPECT_EQ(lengths, (std::vector<int32_t>{2646000 / 720, 2646000 / 500, 3528, 3528}));
}

TEST(Sequencer, EndTickZeroRendersNothing) {
    ImageSong s = span_song();
    s.end_tick = 0;
    CallLog log;
    auto song = probe_song(s, log);
    std::vector<int16_t> out(256, 77);
    render_frames(*song, out.data(), 128);
    EXPECT_TRUE(song->song_ended);
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(probe(*song, 1).process_calls, 0);
}

TEST(Sequencer, BlocksSplitAtTickStarts) {
    ImageSong s = span_song();
    s.machines[1].patterns = {byte_pattern({1, 2, 3})};
    s.tracks = {{1, {{0, 16}}}};
    s.end_tick = 2;
    CallLog log;
    auto song = probe_song(s, log);
    ProbeMachine& p = probe(*song, 1);
    std::vector<int16_t> out(256);
    // 3,528 = 27 x 128 + 72: the 28th block holds the end of tick 0 and the start of tick 1.
    for (int b = 0; b < 27; ++b) render_frames(*song, out.data(), 128);
    EXPECT_EQ(p.process_calls, 27);
    render_frames(*song, out.data(), 128);
    EXPECT_EQ(p.process_calls, 29);
    EXPECT_EQ(ticked_values(*song), (std::vector<int>{1, 2}));
    EXPECT_EQ(song->tick_position, 56);
    // The song ends when tick 2 would start: in block 56 (2 x 3,528 = 55 x 128 + 16).
    for (int b = 28; b < 55; ++b) render_frames(*song, out.data(), 128);
    EXPECT_FALSE(song->song_ended);
    render_frames(*song, out.data(), 128);
    EXPECT_TRUE(song->song_ended);
    EXPECT_EQ(p.frames_seen, 2 * 3528);
}

TEST(Sequencer, GainRowsKeepOrSetTheConnectionGain) {
    ImageSong s;
    s.machines = {master_record(125, 6, {1}), machine_record(MachineType::span, {2, 2}),
                  machine_record(MachineType::span)};
    s.machines[1].gains = {0.25f, 0.75f};
    ImageRow a, b;
    a.gains = {-1, 8192};
    a.global = ImageBlock::sparse({});
    b.gains = {-16384, -1};
    b.global = ImageBlock::sparse({});
    s.machines[1].patterns = {{0, {a, b}}};
    s.tracks = {{1, {{0, 16}}}};
    s.end_tick = 10;
    CallLog log;
    auto song = probe_song(s, log);
    run_ticks(*song, 1);
    EXPECT_EQ(song->slots[1].input_gains, (std::vector<float>{0.25f, 0.5f}));
    run_ticks(*song, 1);
    EXPECT_EQ(song->slots[1].input_gains, (std::vector<float>{-1.0f, 0.5f}));
}

TEST(Sequencer, UnreachableMachinesKeepTheirPatternsWhereTheyAre) {
    ImageSong s = span_song();
    s.machines.push_back(machine_record(MachineType::span));
    s.machines[2].patterns = {byte_pattern({1, 2})};
    s.tracks = {{2, {{0, 16}}}};
    CallLog log;
    auto song = probe_song(s, log);
    run_ticks(*song, 3);
    EXPECT_EQ(ticked_values(*song, 2).size(), 0u);
    EXPECT_EQ(song->slots[2].row_positions[0], 0);
}

}  // namespace
}  // namespace halvenmoor
