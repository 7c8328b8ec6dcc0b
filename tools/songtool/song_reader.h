#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "player/image_writer.h"

namespace halvenmoor::songtool {

// Limits of what songtool reads and writes, beyond the image format's own. They keep a small
// file from asking for gigabytes; the player's loader has the same row limit.
inline constexpr size_t kMaxMachines = 1024;
inline constexpr size_t kMaxTotalRows = size_t{1} << 22;
inline constexpr size_t kMaxTotalEvents = size_t{1} << 22;

// A song read from YAML: the image description (every block already in its shorter stored
// form) and the names that the image does not hold.
struct SongSource {
    ImageSong image;
    std::vector<std::string> machine_names;
    std::vector<std::vector<std::string>> pattern_names;  // per machine, in pattern order
};

// Reads a YAML song and checks it: the image format's rules, every machine's parameter
// ranges and init data limits. Every problem goes to `diagnostics`; true when none is an
// error.
bool read_song(std::string_view text, Diagnostics& diagnostics, SongSource& out);

// read_song, then the stored image (every byte one more than the decoded image), checked
// once more by the player's own loader. Empty on any error.
std::vector<uint8_t> compile_song(std::string_view text, Diagnostics& diagnostics,
                                  SongSource* source = nullptr);

}  // namespace halvenmoor::songtool
