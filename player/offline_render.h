#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "song.h"

namespace halvenmoor {

// Renders a song offline on the calling thread, block after block exactly as the player's
// ring does, and hands every block before the end-of-song block to `sink` (128 frames of
// interleaved 16-bit stereo). Stops at the song's end or after `max_blocks` blocks.
// Returns the number of blocks handed over.
uint64_t render_offline(Song& song, const std::function<void(const int16_t*, int)>& sink,
                        uint64_t max_blocks = UINT64_MAX);

// The bytes the player's WAV dump holds when the song plays to its end. `after_block`, when
// given, is called after each block that the file takes, with its frame count.
std::vector<uint8_t> render_wav(Song& song, const std::function<void(int)>& after_block = {});

// Writes render_wav's bytes to `path`; false with `error` set when that fails.
bool render_wav_file(Song& song, const std::string& path, std::string& error,
                     uint64_t max_blocks = UINT64_MAX);

}  // namespace halvenmoor
