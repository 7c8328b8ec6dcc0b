// The song's length in frames, worked out by hand from the tempo rows and the events, and
// checked against the frames the sequencer itself renders.
#include "tools/songtool/song_length.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvenmoor::songtool
