#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "render_range.h"

namespace halvenmoor::songtool {

// Writes one 32-bit float stereo WAV per machine (`NN-name.wav`) with the machine's output
// buffer (times kStemScale), silence where it reported silence or was not evaluated. Feed
// it the song's BlockTap after every block that reaches the output, so that the stems hold
// exactly the frames of the song's WAV file.
class StemWriter {
  public:
    StemWriter() = default;
    ~StemWriter();
    StemWriter(const StemWriter&) = delete;
    StemWriter& operator=(const StemWriter&) = delete;

    // Creates the files in `dir` (which must exist). False, with `error` set, on failure.
    bool open(const std::string& dir, const std::vector<std::string>& names, std::string& error);
    // Appends frames [first, first + count) of every machine's block in `tap`.
    void write_block(const BlockTap& tap, int first, int count);
    // Writes the sizes and closes the files; false when a write failed.
    bool complete(std::string& error);

  private:
    struct Stem {
        std::FILE* file = nullptr;
        std::string path;
        uint64_t frames = 0;
    };
    std::vector<Stem> stems_;  // index = record index; the master has none
    std::vector<uint8_t> bytes_;
    bool failed_ = false;
};

// A stem sample is the machine's buffer value times this: 1.0 is the 16-bit full scale.
inline constexpr float kStemScale = 1.0f / 32768.0f;

// The header of a 44,100 Hz stereo 32-bit float WAV file with `frames` frames: format,
// fact and data chunk headers, 58 bytes.
inline constexpr uint32_t kFloatWavHeaderBytes = 58;
// The most frames a stem holds: its RIFF size (the data and 50 header bytes) is a 32-bit
// count, at 8 bytes a frame. 536,870,905 frames, 3 h 22 min 53 s.
inline constexpr uint64_t kStemMaxFrames = (0xFFFFFFFFull - (kFloatWavHeaderBytes - 8)) / 8;
std::vector<uint8_t> float_wav_header(uint64_t frames);

}  // namespace halvenmoor::songtool
