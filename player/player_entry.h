#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "output_ring.h"
#include "platform/sound_device.h"
#include "song.h"
#include "wav_dump.h"

namespace halvenmoor {

// File name of the dump written with -wav, in the current directory.
inline constexpr const char* kWavFileName = "zumrik_-_halvenmoor.wav";

// Everything the player holds from loading to exit.
struct Player {
    std::unique_ptr<Song> song;
    std::unique_ptr<SoundDevice> device;
    WavDump wav;
    bool dump_failed = false;  // the dump asked for could not be created
    std::unique_ptr<OutputRing> ring;
};

// Decodes and parses the stored image, creates the machines, and opens the output: the WAV
// file when `wav_path` is not empty, the device, the pre-rendered ring and the render
// thread. Throws SongImageError for an image that cannot be played.
std::unique_ptr<Player> load_song(std::span<const uint8_t> stored_image,
                                  const std::string& wav_path, std::unique_ptr<SoundDevice> device);

// The player's whole life: command line, loading, messages, the wait, stop, profile. Exits 0,
// or 1 when the song cannot be played or the dump asked for is not complete.
int run_player(int argc, char** argv, std::span<const uint8_t> stored_image);

}  // namespace halvenmoor
