#include "stem_writer.h"

#include <cstring>

#include "player/block_render.h"
#include "player/song_timing.h"

namespace halvenmoor::songtool {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

constexpr int kChannels = 2;
constexpr int kBytesPerFrame = kChannels * 4;

}  // namespace

std::vector<uint8_t> float_wav_header(uint64_t frames) {
    const uint64_t data64 = frames * kBytesPerFrame;
    const uint32_t data =
        data64 > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(data64);
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    put32(h, data + 36);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(h, 16);
    put16(h, 3);  // IEEE float
    put16(h, kChannels);
    put32(h, kSampleRate);
    put32(h, kSampleRate * kBytesPerFrame);
    put16(h, kBytesPerFrame);
    put16(h, 32);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, data);
    return h;
}

StemWriter::~StemWriter() {
    for (Stem& s : stems_)
        if (s.file != nullptr) std::fclose(s.file);
}

bool StemWriter::open(const std::string& dir, const std::vector<std::string>& names,
                      std::string& error) {
    stems_.resize(names.size());
    for (size_t i = 1; i < names.size(); ++i) {
        Stem& s = stems_[i];
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%02zu-", i);
        s.path = dir + "/" + prefix + names[i] + ".wav";
        s.file = std::fopen(s.path.c_str(), "wb");
        if (s.file == nullptr) {
            error = s.path + ": " + std::strerror(errno);
            return false;
        }
        const std::vector<uint8_t> header = float_wav_header(0);
        std::fwrite(header.data(), 1, header.size(), s.file);
        s.pending.reserve(2 * kBlockFrames);
    }
    return true;
}

void StemWriter::machine_output(int slot_index, const float* buffer, int frames) {
    if (slot_index <= 0 || static_cast<size_t>(slot_index) >= stems_.size()) return;
    Stem& s = stems_[slot_index];
    if (buffer == nullptr)
        s.pending.insert(s.pending.end(), 2 * static_cast<size_t>(frames), 0.0f);
    else
        s.pending.insert(s.pending.end(), buffer, buffer + 2 * frames);
}

void StemWriter::end_block(int frames) {
    const size_t samples = 2 * static_cast<size_t>(frames);
    for (size_t i = 1; i < stems_.size(); ++i) {
        Stem& s = stems_[i];
        s.pending.resize(samples, 0.0f);
        // Little-endian IEEE floats, as the WAV format stores them.
        std::vector<uint8_t> bytes(samples * 4);
        for (size_t k = 0; k < samples; ++k) {
            uint32_t bits;
            std::memcpy(&bits, &s.pending[k], 4);
            for (int b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), s.file) != bytes.size()) failed_ = true;
        s.frames += static_cast<uint64_t>(frames);
        s.pending.clear();
    }
}

bool StemWriter::complete(std::string& error) {
    for (size_t i = 1; i < stems_.size(); ++i) {
        Stem& s = stems_[i];
        if (s.file == nullptr) continue;
        const std::vector<uint8_t> header = float_wav_header(s.frames);
        if (std::fseek(s.file, 0, SEEK_SET) != 0 ||
            std::fwrite(header.data(), 1, header.size(), s.file) != header.size())
            failed_ = true;
        if (std::fclose(s.file) != 0) failed_ = true;
        s.file = nullptr;
        if (failed_ && error.empty()) error = s.path + ": write failed";
    }
    return !failed_;
}

}  // namespace halvenmoor::songtool
