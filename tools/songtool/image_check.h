#pragma once

#include "diagnostics.h"
#include "player/song.h"

namespace halvenmoor::songtool {

// Checks a parsed image beyond what the loader checks: every machine type is built, every
// given parameter lies in its range, and every machine accepts its init data and track
// count. The loader has already checked the image's structure. Problems are reported at
// byte offsets where the image holds the value.
void check_image(const Song& song, Diagnostics& diagnostics);

// Byte offset of `p` in the song's decoded image, or -1 when it points elsewhere (into an
// expanded sparse block).
int64_t image_offset(const Song& song, const uint8_t* p);

}  // namespace halvenmoor::songtool
