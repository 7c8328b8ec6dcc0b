#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace halvenmoor {

// The dump's RIFF size before completion: the header's placeholder value.
inline constexpr uint32_t kInitialRiffSize = 68232920;

// The 44-byte header of a 44,100 Hz, 2-channel, 16-bit PCM WAV file.
std::array<uint8_t, 44> wav_header(uint32_t riff_size, uint32_t data_size);

// A WAV file that grows block by block and gets its sizes when it is completed.
class WavDump {
  public:
    WavDump() = default;
    ~WavDump();
    WavDump(const WavDump&) = delete;
    WavDump& operator=(const WavDump&) = delete;

    // Creates (or truncates) the file and writes the header with its initial sizes.
    // False, with `error` set, when the file cannot be created.
    bool create(const std::string& path, std::string& error);
    // Appends interleaved 16-bit stereo frames as little-endian samples.
    void append(const int16_t* frames, int count);
    // Writes the sizes into the header and closes the file; false when a write failed.
    bool complete();

    bool is_open() const { return file_ != nullptr; }
    uint32_t data_bytes() const { return data_bytes_; }
    bool write_failed() const { return failed_; }

  private:
    std::FILE* file_ = nullptr;
    uint32_t data_bytes_ = 0;
    bool failed_ = false;
    std::array<uint8_t, 512> staging_{};
};

}  // namespace halvenmoor
