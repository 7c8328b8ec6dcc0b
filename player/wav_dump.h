#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace halvenmoor {

// The most audio a WAV file holds: its RIFF size (data size + 36) is a 32-bit count. Whole
// blocks of 128 frames (512 bytes): 8,388,607 blocks, 6 h 45 min 47 s at 44,100 Hz.
inline constexpr uint64_t kWavMaxDataBytes = (uint64_t{0xFFFFFFFF} - 36) / 512 * 512;

// "m:ss" of `frames` at 44,100 Hz, "h:mm:ss" from an hour on.
std::string audio_duration(uint64_t frames);

// The 44-byte header of a 44,100 Hz, 2-channel, 16-bit PCM WAV file.
std::array<uint8_t, 44> wav_header(uint32_t riff_size, uint32_t data_size);

// A WAV file that grows block by block and is a valid WAV file of the audio on disk at every
// moment: it starts as an empty WAV file, and the header's sizes are rewritten after each
// write of the buffered audio. A dump cut short (a kill, a full disk) reads as what it holds.
class WavDump {
  public:
    // `max_data_bytes` (whole frames) is where the dump stops growing.
    explicit WavDump(uint64_t max_data_bytes = kWavMaxDataBytes);
    ~WavDump();
    WavDump(const WavDump&) = delete;
    WavDump& operator=(const WavDump&) = delete;

    // Creates (or truncates) the file and writes the header of an empty WAV file. False,
    // with `error` set, when the file cannot be created or written.
    bool create(const std::string& path, std::string& error);
    // Appends interleaved 16-bit stereo frames as little-endian samples. False when not all
    // of them went in: the dump is full (full()) or a write failed (write_failed()).
    bool append(const int16_t* frames, int count);
    // Writes what is buffered and the final sizes, and closes the file; false when a write
    // failed at any time. Called again, it returns the same.
    bool complete();

    bool is_open() const { return fd_ >= 0; }
    // Audio bytes appended (written or buffered).
    uint64_t data_bytes() const { return written_ + buffered_; }
    bool write_failed() const { return failed_; }
    // An append was cut at the size limit.
    bool full() const { return full_; }
    // Why a write failed.
    const std::string& error() const { return error_; }

  private:
    // Writes the buffer, then the header's sizes; false (and failed_) when a write fails.
    bool flush();
    void fail(int err);

    int fd_ = -1;
    uint64_t max_data_bytes_;
    uint64_t written_ = 0;  // audio bytes in the file
    size_t buffered_ = 0;
    bool failed_ = false;
    bool full_ = false;
    bool completed_ = false;
    bool complete_result_ = false;
    std::string error_;
    // About 0.19 s of audio: the most a dump cut short can lose.
    std::array<uint8_t, 32768> buffer_{};
};

}  // namespace halvenmoor
