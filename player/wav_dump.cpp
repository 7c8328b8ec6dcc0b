/*
 * Writes 16-bit stereo audio to a WAV file whose header is brought up to date after each flush, so
 * the file can be read while it still grows. create opens the file with an empty header, append
 * packs frames into a buffer, flush writes the buffer and then the new sizes, and complete flushes
 * the rest and closes. The first failure is remembered and stops further writing.
 */
#include "wav_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace halvenmoor {
namespace {

constexpr uint64_t kFrameBytes = 4;

// Stores the low byte first whatever the host's byte order: 44100, hex AC44, becomes 44 AC 00 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes all of `bytes` at the file's position; the bytes written, and errno set when that
// is fewer.
size_t write_all(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        // A signal came before any byte was written, so the same write is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, yet callers report errno whenever the count
            // falls short.
            if (n == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool write_header(int fd, uint64_t data_bytes) {
    const auto data = static_cast<uint32_t>(data_bytes);
    // The RIFF size leaves out its own 8 bytes of tag and size, so it is the 44-byte header less
    // 8, plus the data.
    const auto h = wav_header(data + 36, data);
    ssize_t n = 0;
    do {
        // Writes at offset 0 without moving the file position, so the next write_all still
        // appends.
        n = ::pwrite(fd, h.data(), h.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) != h.size()) errno = ENOSPC;
    return n >= 0 && static_cast<size_t>(n) == h.size();
}

}  // namespace

std::string audio_duration(uint64_t frames) {
    const auto s = static_cast<unsigned long long>(frames / 44100);
    char text[32];
    // 3725 seconds give 1:02:05, and 125 seconds give 2:05.
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
    return text;
}

std::array<uint8_t, 44> wav_header(uint32_t riff_size, uint32_t data_size) {
    std::array<uint8_t, 44> h{};
    std::memcpy(&h[0], "RIFF", 4);
    put32(&h[4], riff_size);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put32(&h[16], 16);      // format chunk size
    put16(&h[20], 1);       // PCM
    put16(&h[22], 2);       // channels
    put32(&h[24], 44100);   // frames per second
    put32(&h[28], 176400);  // bytes per second
    put16(&h[32], 4);       // bytes per frame
    put16(&h[34], 16);      // bits per sample
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], data_size);
    return h;
}

// Rounds the limit down to whole frames: 10 bytes allow 8.
WavDump::WavDump(uint64_t max_data_bytes)
    : max_data_bytes_(std::min(max_data_bytes, kWavMaxDataBytes) / kFrameBytes * kFrameBytes) {}

WavDump::~WavDump() {
    if (fd_ >= 0) ::close(fd_);
}

void WavDump::fail(int err) {
    failed_ = true;
    if (error_.empty()) error_ = std::strerror(err);
}

bool WavDump::create(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const auto h = wav_header(36, 0);
    if (write_all(fd_, h.data(), h.size()) != h.size()) {
        error = path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool WavDump::flush() {
    if (failed_) return false;
    if (buffered_ == 0) return true;
    const size_t done = write_all(fd_, buffer_.data(), buffered_);
    if (done != buffered_) {
        // Saved at once, since ftruncate and write_header below may change errno.
        const int err = errno;
        // Only whole frames count; a piece of one written at the end is cut off again.
        written_ += done / kFrameBytes * kFrameBytes;
        if (done % kFrameBytes != 0 && ::ftruncate(fd_, static_cast<off_t>(44 + written_)) != 0) {
            // The header still gives the whole frames; a reader ignores what follows them.
        }
        buffered_ = 0;
        write_header(fd_, written_);
        fail(err);
        return false;
    }
    written_ += buffered_;
    buffered_ = 0;
    if (!write_header(fd_, written_)) {
        fail(errno);
        return false;
    }
    return true;
}

bool WavDump::append(const int16_t* frames, int count) {
    if (fd_ < 0 || failed_) return false;
    // Whole frames that still fit. With room for 60, a call with 100 stores 60, sets full_ and
    // returns false.
    const uint64_t room = (max_data_bytes_ - data_bytes()) / kFrameBytes;
    int n = count;
    if (static_cast<uint64_t>(count) > room) {
        n = static_cast<int>(room);
        full_ = true;
    }
    for (int i = 0; i < n; ++i) {
        // buffered_ grows by 4, so this equality relies on the buffer size being a multiple of 4.
        if (buffered_ == buffer_.size() && !flush()) return false;
        put16(&buffer_[buffered_], static_cast<uint16_t>(frames[2 * i]));
        put16(&buffer_[buffered_ + 2], static_cast<uint16_t>(frames[2 * i + 1]));
        buffered_ += kFrameBytes;
    }
    if (buffered_ == buffer_.size() && !flush()) return false;
    return n == count;
}

bool WavDump::complete() {
    if (completed_) return complete_result_;
    if (fd_ < 0) return false;
    // Set before the work, so a second call returns the first result and does not flush or close
    // again.
    completed_ = true;
    bool ok = flush();
    // Closing can report a late write error, so it counts as a failure of the dump.
    if (::close(fd_) != 0 && ok) {
        fail(errno);
        ok = false;
    }
    fd_ = -1;
    complete_result_ = ok && !failed_;
    return complete_result_;
}

}  // namespace halvenmoor
