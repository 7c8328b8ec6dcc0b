/*
 * Songs are described as an ImageSong, encoded to bytes and parsed back, so the machine set-up
 * under test starts from a parsed image. A callback given to create_machines supplies each
 * machine, which lets the tests put in probes that write to a CallLog, or supply nothing at all.
 * The checks then read the log, the probes and the song's timing.
 */
#include "player/machine_factory.h"

#include <gtest/gtest.h>

#include "tests/support/probe_machine.h"

namespace halvenmoor {
namespace {

using namespace halvenmoor::testing;

TEST(Factory, CreatesInitialisesAndTicksEachMachineBeforeTheNext) {
    ImageSong s;
    s.machines = {master_record(120, 4, {1, 2}), machine_record(MachineType::span),
                  machine_record(MachineType::parameq, {}, 3)};
    s.machines[1].init_data = {9, 8, 7};
    s.machines[1].global = ImageBlock::raw({33});
    // Three tracks share the 21 bytes, 7 each, so index 20 is the last byte of the last track.
    std::vector<uint8_t> tracks(21, 0xFF);
    tracks[20] = 4;
    s.machines[2].track = ImageBlock::raw(tracks);
    CallLog log;
    auto song = probe_song(s, log);
    // The master, at index 0, leaves no entry. Only machine 2 has track parameters, hence the
    // single "tracks" call, which must come before its first tick.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"create 1", "init 1", "tick 1", "create 2",
                                                   "init 2", "tracks 2 3", "tick 2"}));
    EXPECT_EQ(probe(*song, 1).init_bytes, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(probe(*song, 1).ticks[0], std::vector<uint8_t>{33});
    EXPECT_EQ(probe(*song, 1).track_params, nullptr);  // P = 0: never set
    EXPECT_EQ(probe(*song, 1).track_count, 0);
    EXPECT_TRUE(probe(*song, 2).global_was_null[0]);  // G = 0: no global block
    EXPECT_EQ(probe(*song, 2).track_ticks[0].back(), 4);
}

TEST(Factory, SamplesPerTickFromTheMasterBlock) {
    struct Case {
        uint16_t bpm;
        uint8_t tpb;
        int32_t frames;
    };
    // At 44,100 Hz a tick lasts 44100 * 60 / (bpm * tpb) frames: 120 and 4 give 5512.5, cut to
    // 5512, while the other two divide evenly.
    for (const Case c : {Case{120, 4, 5512}, Case{125, 6, 3528}, Case{100, 4, 6615}}) {
        ImageSong s;
        s.machines = {master_record(c.bpm, c.tpb, {})};
        CallLog log;
        auto song = probe_song(s, log);
        EXPECT_EQ(song->timing.samples_per_tick, c.frames) << c.bpm << "/" << int(c.tpb);
    }
}

TEST(Factory, RefusesATypeThisBuildLacks) {
    ImageSong s;
    s.machines = {master_record(120, 4, {}), machine_record(MachineType::span)};
    auto song = parse_song(encode_image(s));
    try {
        // A null pointer from the callback means the type is not available.
        create_machines(*song,
                        [](uint8_t, const SongTiming&) { return std::unique_ptr<Machine>(); });
        ADD_FAILURE() << "accepted";
    } catch (const SongImageError& e) {
        // Records count from 0 with the master first, so the span is record 1.
        EXPECT_EQ(e.record(), 1);
        EXPECT_NE(std::string(e.what()).find("machine type span is not available"),
                  std::string::npos);
    }
}

TEST(Factory, TwoSongsInOneProcessKeepTheirOwnTiming) {
    ImageSong a, b;
    a.machines = {master_record(120, 4, {1}), machine_record(MachineType::span)};
    b.machines = {master_record(100, 4, {1}), machine_record(MachineType::span)};
    auto song_a = parse_song(encode_image(a));
    auto song_b = parse_song(encode_image(b));
    const SongTiming* seen_a = nullptr;
    const SongTiming* seen_b = nullptr;
    CallLog log;
    create_machines(*song_a, [&](uint8_t t, const SongTiming& timing) {
        seen_a = &timing;
        return std::make_unique<ProbeMachine>(1, t, &log);
    });
    create_machines(*song_b, [&](uint8_t t, const SongTiming& timing) {
        seen_b = &timing;
        return std::make_unique<ProbeMachine>(1, t, &log);
    });
    // Read only after both songs are set up: timing shared between them would show 6615 here too.
    EXPECT_EQ(seen_a->samples_per_tick, 5512);
    EXPECT_EQ(seen_b->samples_per_tick, 6615);
}

}  // namespace
}  // namespace halvenmoor
