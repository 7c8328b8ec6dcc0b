/*
 * Writes each machine's output to a float WAV file of its own while a song is rendered. Calls go
 * in the order `open`, `write_block` for each block, `complete`. The final length is unknown at
 * the start, so `open` writes a header for zero frames and `complete` overwrites it with the real
 * counts. A failed write of samples is remembered and reported at the end, without stopping the
 * other stems.
 */
#include "stem_writer.h"

#include <cstring>

#include "machine_api/song_timing.h"
#include "player/block_render.h"

namespace halvenmoor::songtool {
namespace {

// Shifts bytes out lowest first, so the order is little-endian on any host.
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

// The length is the same for any frame count, which lets `complete` write the final header over
// the first one.
std::vector<uint8_t> float_wav_header(uint64_t frames) {
    // A non-PCM format chunk carries the size of its extension (0 here), and a fact chunk
    // gives the frame count: the layout that readers of float WAV files expect.
    constexpr uint32_t kHeaderRest = kFloatWavHeaderBytes - 8;
    static_assert(kStemMaxFrames == (0xFFFFFFFFull - kHeaderRest) / kBytesPerFrame);
    // Capped so that the 32-bit sizes below cannot wrap. Two frames give 16 data bytes and a RIFF
    // size of 66.
    const uint64_t kept = frames > kStemMaxFrames ? kStemMaxFrames : frames;
    const auto data = static_cast<uint32_t>(kept * kBytesPerFrame);
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    put32(h, data + kHeaderRest);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(h, 18);
    put16(h, 3);  // IEEE float
    put16(h, kChannels);
    put32(h, kSampleRate);
    put32(h, kSampleRate * kBytesPerFrame);
    put16(h, kBytesPerFrame);
    put16(h, 32);
    put16(h, 0);  // no extension
    h.insert(h.end(), {'f', 'a', 'c', 't'});
    put32(h, 4);
    put32(h, static_cast<uint32_t>(kept));
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, data);
    return h;
}

// Closes what `complete` has not closed; such a file still has the header for zero frames.
StemWriter::~StemWriter() {
    for (Stem& s : stems_)
        if (s.file != nullptr) std::fclose(s.file);
}

bool StemWriter::open(const std::string& dir, const std::vector<std::string>& names,
                      std::string& error) {
    stems_.resize(names.size());
    // Starts at 1, past the master, so file numbers equal machine indices: machine 3 gets the
    // prefix `03-`.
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
    }
    return true;
}

void StemWriter::write_block(const BlockTap& tap, int first, int count) {
    const size_t samples = 2 * static_cast<size_t>(count);
    bytes_.resize(samples * 4);
    for (size_t i = 1; i < stems_.size() && i < tap.machine_count(); ++i) {
        Stem& s = stems_[i];
        // Left and right samples alternate, so frame 10 starts at float 20.
        const float* p = tap.block(i) + 2 * first;
        // Little-endian IEEE floats, as the WAV format stores them, scaled so that 1.0 is
        // the 16-bit full scale (a power of two: the scaling is exact).
        for (size_t k = 0; k < samples; ++k) {
            const float v = p[k] * kStemScale;
            uint32_t bits;
            // Copies the bits into an integer, whose shifts then give the same byte order on any
            // host.
            std::memcpy(&bits, &v, 4);
            for (int b = 0; b < 4; ++b) bytes_[4 * k + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
        if (std::fwrite(bytes_.data(), 1, bytes_.size(), s.file) != bytes_.size()) failed_ = true;
        s.frames += static_cast<uint64_t>(count);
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
        // Checked because buffered data may reach the disk only on closing.
        if (std::fclose(s.file) != 0) failed_ = true;
        // Keeps the destructor, or a second call, from closing the file again.
        s.file = nullptr;
        if (failed_ && error.empty()) error = s.path + ": write failed";
    }
    return !failed_;
}

}  // namespace halvenmoor::songtool
