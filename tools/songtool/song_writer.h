#pragma once

#include <string>
#include <vector>

#include "diagnostics.h"
#include "player/song.h"

namespace halvenmoor::songtool {

// Writes a parsed image as a YAML song. Machines are named after their type, patterns p0,
// p1, ... in pattern order. Compiling the text gives the image back byte for byte; where it
// would not (a block stored in its longer form, or something the format cannot hold), the
// problem is reported: a warning when the song still plays the same, else an error and no
// text.
std::string write_song(const Song& song, Diagnostics& diagnostics);

// The names write_song gives the machines: the type's name, numbered (span_1, span_2) where
// a type occurs more than once.
std::vector<std::string> generated_machine_names(const Song& song);

}  // namespace halvenmoor::songtool
