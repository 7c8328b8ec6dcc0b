#pragma once

#include <string_view>

#include "player/image_writer.h"

namespace halvenmoor {

// The built-in song `name` ("short", "long"); false when there is none of that name.
bool builtin_song(std::string_view name, ImageSong& song);

}  // namespace halvenmoor
