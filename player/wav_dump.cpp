#include "wav_dump.h"

#include <cerrno>
#include <cstring>

namespace halvenmoor {
namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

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

WavDump::~WavDump() {
    if (file_) std::fclose(file_);
}

bool WavDump::create(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const auto h = wav_header(kInitialRiffSize, 0);
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) failed_ = true;
    return true;
}

void WavDump::append(const int16_t* frames, int count) {
    if (!file_ || failed_) return;
    int done = 0;
    while (done < count) {
        const int n = std::min(count - done, static_cast<int>(staging_.size() / 4));
        for (int i = 0; i < 2 * n; ++i)
            put16(&staging_[2 * i], static_cast<uint16_t>(frames[2 * done + i]));
        const size_t bytes = static_cast<size_t>(n) * 4;
        if (std::fwrite(staging_.data(), 1, bytes, file_) != bytes) {
            failed_ = true;
            return;
        }
        data_bytes_ += static_cast<uint32_t>(bytes);
        done += n;
    }
}

bool WavDump::complete() {
    if (!file_) return false;
    uint8_t size[4];
    bool ok = !failed_;
    put32(size, data_bytes_ + 36);
    ok = ok && std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    put32(size, data_bytes_);
    ok = ok && std::fseek(file_, 40, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    ok = (std::fclose(file_) == 0) && ok;
    file_ = nullptr;
    return ok;
}

}  // namespace halvenmoor
