#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "player/song.h"
#include "player/wav_dump.h"

namespace halvenmoor::songtool {

// A song file as songtool takes it: a YAML song (.yaml, .yml) compiled and checked, or a
// stored image (.img) run through the bounds-checked loader and the same checks.
struct LoadedSong {
    std::vector<uint8_t> stored;  // the stored image (every byte one more than decoded)
    std::vector<std::string> machine_names;
    std::vector<std::vector<std::string>> pattern_names;
};

// Reads and checks FILE; every problem goes to `diagnostics`. False on any error (and when
// the file cannot be read).
bool load_song_file(const std::string& path, Diagnostics& diagnostics, LoadedSong& out);

// Reading YAML takes about 20 bytes of memory for each byte of text (the document tree), so
// decompile compiles its text again only up to this size: some 160 MiB at most. A song of
// any sensible size is far below it.
inline constexpr size_t kMaxRoundTripText = size_t{8} << 20;

// Decompiles a stored image to YAML and, when the text is at most `max_checked_text` bytes,
// compiles that text again; a difference from `stored` is reported as a warning (the song
// plays the same, but some block of the image is stored in its longer form). A longer text
// is not compiled again, and a warning says so. Empty on error.
std::string decompile_image(const std::vector<uint8_t>& stored, Diagnostics& diagnostics,
                            size_t max_checked_text = kMaxRoundTripText);

// The whole command line: songtool check|compile|decompile|render|info ... Returns the exit
// status (0 success, 1 any error, a render cut at the WAV file's size limit among them).
// Never throws. `wav_limit_bytes` is the most audio a rendered WAV file takes (tests give a
// small one).
int run_songtool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 uint64_t wav_limit_bytes = kWavMaxDataBytes);

}  // namespace halvenmoor::songtool
