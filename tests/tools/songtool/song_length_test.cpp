// The song's length in frames, worked out by hand from the tempo rows and the events, and
// checked against the frames the sequencer itself renders; where each tick starts, checked
// against the sequencer on many small random songs.
#include "tools/songtool/song_length.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "player/sequencer.h"
#include "tests/support/probe_machine.h"

namespace halvenmoor::songtool {
namespace {

using namespace halvenmoor::testing;

// Frames the sequencer renders before the song ends, one frame per call.
uint64_t rendered_frames(const ImageSong& image) {
    CallLog log;
    auto song = probe_song(image, log);
    int16_t frame[2];
    uint64_t frames = 0;
    for (;;) {
        render_frames(*song, frame, 1);
        if (song->song_ended) return frames;
        ++frames;
    }
}

ImageRow tempo_row(uint16_t bpm, uint8_t tpb) {
    ImageRow row;
    row.tempo = tempo_block(bpm, tpb);
    return row;
}

TEST(SongLength, FromTempoRowsAndEvents) {
    // The master runs at 125 x 6 ticks a minute: 3,528 frames a tick. Pattern 0: 120 x 6
    // (3,675), 125 x 4 (BPM not given: 5,292), neither given (3,528). Pattern 1: 125 x 4.
    const ImagePattern changes{0,
                               {tempo_row(120, 6), tempo_row(0xFFFF, 4), tempo_row(0xFFFF, 0xFF)}};
    const ImagePattern slower{0, {tempo_row(0xFFFF, 4)}};
    struct Case {
        const char* what;
        uint32_t end_tick;
        std::vector<ImageTrack> tracks;
        uint64_t frames;
    };
    const Case cases[] = {
        {"no tempo track", 10, {}, 10 * 3528},
        {"a pattern at tick 2 plays out",
         8,
         {{0, {{2, 16}}}},
         2 * 3528 + 3675 + 5292 + 3528 + 3 * 3528},
        {"a stop keeps the tempo of the last row", 4, {{0, {{0, 16}, {1, 1}}}}, 4 * 3675},
        {"a restart, a mute and a value that does nothing; the second master track never "
         "sets the tempo",
         7,
         {{0, {{0, 16}, {1, 17}, {3, 0}, {4, 5}}}, {0, {{0, 17}, {2, 16}}}},
         3675 + 6 * 5292},
        {"events in any stored order; ticks past the end (-1 is 2^32 - 1) never happen",
         5,
         {{0, {{3, 16}, {-1, 17}, {0, 1}, {9, 17}}}},
         3 * 3528 + 3675 + 5292},
        {"a pattern cut by the end tick", 2, {{0, {{0, 16}}}}, 3675 + 5292},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageSong image;
        image.machines = {master_record(125, 6, {1}), machine_record(MachineType::span)};
        image.machines[0].patterns = {changes, slower};
        image.end_tick = c.end_tick;
        image.tracks = c.tracks;
        const auto song = parse_song(encode_image(image));
        const SongLength length = song_length(*song);
        EXPECT_EQ(length.ticks, c.end_tick);
        EXPECT_EQ(length.frames, c.frames);
        EXPECT_EQ(rendered_frames(image), c.frames);
    }
}

// Where each tick starts in a render, one frame per call: entry t is the frame at which tick
// t starts, and the last entry is the song's length in frames.
std::vector<uint64_t> rendered_tick_starts(const ImageSong& image) {
    CallLog log;
    auto song = probe_song(image, log);
    int16_t frame[2];
    std::vector<uint64_t> starts;
    for (uint64_t frames = 0;; ++frames) {
        // A call that finds the tick's frames used up starts the next tick.
        if (song->tick_position == 0) starts.push_back(frames);
        render_frames(*song, frame, 1);
        if (song->song_ended) return starts;
    }
}

// Small random songs: tempo patterns of 1 to 6 rows that change BPM, TPB, both or neither;
// a tempo track that plays them at random ticks (often restarting one before it ends, or
// playing it again and again as a loop), stops them, mutes and sends values that do nothing,
// with ticks in any order and some past the end (-1 among them); sometimes a second master track, which
// never sets the tempo. Each tick starts where the sequencer starts it.
TEST(SongLength, EveryTickStartsWhereTheSequencerStartsIt) {
    std::mt19937 random(2026);
    auto pick = [&](auto const& values) { return values[random() % std::size(values)]; };
    const uint16_t bpms[] = {120, 300, 1000, 0xFFFF};
    const uint8_t tpbs[] = {4, 7, 24, 0xFF};
    const int32_t others[] = {kEventMute, kEventStop, 5, 15};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ImageSong image;
        image.machines = {master_record(500, 6, {})};
        const int pattern_count = 1 + static_cast<int>(random() % 3);
        for (int p = 0; p < pattern_count; ++p) {
            ImagePattern pattern;
            const int rows = 1 + static_cast<int>(random() % 6);
            for (int r = 0; r < rows; ++r) pattern.rows.push_back(tempo_row(pick(bpms), pick(tpbs)));
            image.machines[0].patterns.push_back(pattern);
        }
        image.end_tick = static_cast<uint32_t>(random() % 40);
        ImageTrack tempo;
        if (random() % 4 == 0) {
            // A loop: one pattern played every `every` ticks from the start.
            const int every = 1 + static_cast<int>(random() % 8);
            const int pattern = static_cast<int>(random() % pattern_count);
            for (int32_t t = 0; t < 44; t += every) tempo.events.push_back({t, event_play(pattern)});
        }
        const int event_count = static_cast<int>(random() % 10);
        for (int e = 0; e < event_count; ++e) {
            const auto tick = random() % 12 == 0 ? -1 : static_cast<int32_t>(random() % 44);
            tempo.events.push_back(
                {tick, random() % 3 != 0
                           ? event_play(static_cast<int>(random() % pattern_count))
                           : pick(others)});
        }
        std::shuffle(tempo.events.begin(), tempo.events.end(), random);
        image.tracks = {tempo};
        if (random() % 3 == 0) image.tracks.push_back({0, {{0, event_play(0)}, {3, event_play(0)}}});

        const std::vector<uint64_t> starts = rendered_tick_starts(image);
        ASSERT_EQ(starts.size(), image.end_tick + 1u);
        const auto song = parse_song(encode_image(image));
        const TempoMap map(*song);
        EXPECT_EQ(map.length().ticks, image.end_tick);
        EXPECT_EQ(map.length().frames, starts.back());
        EXPECT_EQ(song_length(*song).frames, starts.back());
        for (uint64_t t = 0; t <= image.end_tick; ++t) {
            EXPECT_EQ(map.frame_at_tick(t), starts[t]) << "tick " << t;
            if (t == image.end_tick) break;
            // The first and the last frame of the tick, and one inside it.
            const uint64_t last = starts[t + 1] - 1;
            for (uint64_t f : {starts[t], (starts[t] + last) / 2, last})
                EXPECT_EQ(map.tick_at_frame(f), t) << "frame " << f;
        }
        EXPECT_EQ(map.tick_at_frame(starts.back()), image.end_tick);
    }
}

}  // namespace
}  // namespace halvenmoor::songtool
