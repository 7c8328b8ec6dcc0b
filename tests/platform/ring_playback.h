#pragma once

// The output ring playing a song of known, ever-changing content through a real device, in
// this process, as the player does it: pre-render, start, wait for the end, stop.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "player/image_writer.h"
#include "machine_api/machine.h"
#include "player/machine_factory.h"
#include "player/machine_types.h"
#include "player/output_ring.h"
#include "player/song.h"
#include "player/song_image.h"
#include "player/wav_dump.h"

namespace halvenmoor::testing {

// A generator whose every frame differs from its neighbours (a sawtooth on the left, a
// slower one of another period on the right), so that a block out of place, repeated or
// lost shows in the output.
class RampMachine final : public Machine {
  public:
    void init(std::span<const uint8_t>) override {}
    void tick() override {}
    bool process(float* buffer, int frames, bool) override {
        for (int i = 0; i < frames; ++i, ++frame_) {
            buffer[2 * i] = static_cast<float>(static_cast<int64_t>(frame_ % 1999) * 3 - 2998);
            buffer[2 * i + 1] = static_cast<float>(static_cast<int64_t>(frame_ % 3001) - 1500);
        }
        return true;
    }

  private:
    uint64_t frame_ = 0;
};

inline constexpr int kFramesPerTick = 1000;  // 441 BPM, 6 ticks per beat: 2,646,000 / 2,646

// A master fed by one RampMachine, ending after `ticks` ticks of 1,000 frames.
inline std::unique_ptr<Song> ramp_song(uint32_t ticks) {
    ImageSong s;
    ImageMachine master;
    master.type = static_cast<uint8_t>(MachineType::master);
    master.master_params = tempo_block(441, 6);
    master.inputs = {1};
    master.left_gains = {1.0f};
    master.right_gains = {1.0f};
    ImageMachine source;
    source.type = static_cast<uint8_t>(MachineType::span);
    s.machines = {master, source};
    s.end_tick = ticks;
    auto song = parse_song(encode_image(s));
    create_machines(*song, [](uint8_t, const SongTiming&) -> std::unique_ptr<Machine> {
        return std::make_unique<RampMachine>();
    });
    return song;
}

struct Playback {
    bool opened = false;
    bool finished = false;
    double seconds_to_finish = 0.0;  // from start_playback to the song-finished flag
    bool position_went_back = false;
    uint64_t last_position = 0;
    uint64_t render_wake_ups = 0;  // how often the render thread woke
};

// Plays `song` through `device` until the song has finished (or `limit` has passed),
// reading the device's position about every millisecond meanwhile, then stops.
inline Playback play_song(Song& song, SoundDevice& device, WavDump* wav,
                          std::chrono::milliseconds limit) {
    Playback result;
    OutputRing ring(song, device, wav);
    ring.open_output();
    result.opened = ring.device_open();
    if (!result.opened) return result;
    const auto start = std::chrono::steady_clock::now();
    ring.start_playback();
    uint64_t last = 0;
    while (!ring.song_finished() && std::chrono::steady_clock::now() - start < limit) {
        const uint64_t p = device.position();
        if (p < last) result.position_went_back = true;
        last = std::max(last, p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.finished = ring.song_finished();
    result.seconds_to_finish =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.last_position = last;
    ring.stop_playback();
    result.render_wake_ups = ring.wake_ups();
    return result;
}

}  // namespace halvenmoor::testing
