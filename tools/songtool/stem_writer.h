#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "player/song.h"

namespace halvenmoor::songtool {

// Writes one 32-bit float stereo WAV per machine (`NN-name.wav`) with the machine's output
// buffer for every piece, silence where it reported silence or was not evaluated. Install
// it as the song's observer; call end_block after every block that reaches the output, so
// that the stems hold exactly the frames of the song's WAV file.
class StemWriter final : public PieceObserver {
  public:
    StemWriter() = default;
    ~StemWriter() override;
    StemWriter(const StemWriter&) = delete;
    StemWriter& operator=(const StemWriter&) = delete;

    // Creates the files in `dir` (which must exist). False, with `error` set, on failure.
    bool open(const std::string& dir, const std::vector<std::string>& names, std::string& error);
    void machine_output(int slot_index, const float* buffer, int frames) override;
    // A block of `frames` frames went to the output: the stems take what the machines
    // rendered in it, padded with silence.
    void end_block(int frames);
    // Writes the sizes and closes the files; false when a write failed.
    bool complete(std::string& error);

  private:
    struct Stem {
        std::FILE* file = nullptr;
        std::string path;
        std::vector<float> pending;  // this block's frames, interleaved
        uint64_t frames = 0;
    };
    std::vector<Stem> stems_;  // index = record index; the master has none
    bool failed_ = false;
};

// The 44-byte header of a 44,100 Hz stereo 32-bit float WAV file with `frames` frames.
std::vector<uint8_t> float_wav_header(uint64_t frames);

}  // namespace halvenmoor::songtool
