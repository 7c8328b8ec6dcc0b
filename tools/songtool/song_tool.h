#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "player/song.h"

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

// Decompiles a stored image to YAML and compiles that text again; a difference from
// `stored` is reported as a warning (the song plays the same, but some block of the image
// is stored in its longer form). Empty on error.
std::string decompile_image(const std::vector<uint8_t>& stored, Diagnostics& diagnostics);

// The whole command line: songtool check|compile|decompile|render|info ... Returns the exit
// status (0 success, 1 any error). Never throws.
int run_songtool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace halvenmoor::songtool
