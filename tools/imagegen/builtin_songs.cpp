#include "builtin_songs.h"

#include <initializer_list>

#include "player/machine_types.h"

namespace halvenmoor {
namespace {

// A master at `bpm`/`tpb` and one span, panned by a pattern, ending at `end_tick`.
ImageSong span_song(uint16_t bpm, uint8_t tpb, uint32_t end_tick) {
    ImageSong song;
    ImageMachine master;
    master.type = static_cast<uint8_t>(MachineType::master);
    master.master_params = tempo_block(bpm, tpb);
    master.inputs = {1};
    master.left_gains = {1.0f};
    master.right_gains = {1.0f};
    song.machines.push_back(master);

    ImageMachine span;
    span.type = static_cast<uint8_t>(MachineType::span);
    span.global = ImageBlock::shortest({64});
    ImagePattern sweep;
    for (uint8_t pan : std::initializer_list<uint8_t>{64, 40, 21, 64, 88, 107, 64, 0xFF}) {
        ImageRow row;
        row.global = ImageBlock::shortest({pan});
        sweep.rows.push_back(row);
    }
    span.patterns.push_back(sweep);
    song.machines.push_back(span);

    song.end_tick = end_tick;
    song.tracks.push_back({1, {{0, event_play(0)}, {8, event_play(0)}, {16, kEventMute}}});
    return song;
}

}  // namespace

bool builtin_song(std::string_view name, ImageSong& song) {
    if (name == "short") {
        song = span_song(125, 6, 25);  // 25 ticks of 3,528 frames: 2 seconds
        return true;
    }
    if (name == "long") {
        song = span_song(120, 4, 320);  // 320 ticks at 8 ticks per second: 40 seconds
        return true;
    }
    return false;
}

}  // namespace halvenmoor
