/*
 * Renders a song on the calling thread with no device or ring. render_offline runs the loop, and
 * the two WAV functions give it a sink: one gathers the bytes in memory, the other appends to a
 * WavDump.
 */
#include "offline_render.h"

#include <array>

#include "block_render.h"
#include "platform/denormals.h"
#include "wav_dump.h"

namespace halvenmoor {

uint64_t render_offline(Song& song, const std::function<void(const int16_t*, int)>& sink,
                        uint64_t max_blocks) {
    flush_denormals_to_zero();
    // One buffer serves every block, so a sink has to copy what it wants to keep.
    std::array<int16_t, 2 * kBlockFrames> block{};
    uint64_t blocks = 0;
    // The limit is tested first, so once it is reached no further block is rendered.
    while (blocks < max_blocks && render_song_block(song, block.data())) {
        sink(block.data(), kBlockFrames);
        ++blocks;
    }
    return blocks;
}

std::vector<uint8_t> render_wav(Song& song, const std::function<void(int)>& after_block) {
    std::vector<uint8_t> bytes(44);
    render_offline(song, [&](const int16_t* frames, int count) {
        for (int i = 0; i < 2 * count; ++i) {
            const auto v = static_cast<uint16_t>(frames[i]);
            bytes.push_back(static_cast<uint8_t>(v));
            bytes.push_back(static_cast<uint8_t>(v >> 8));
        }
        if (after_block) after_block(count);
    });
    // The sizes are known only now, so the header replaces the 44 bytes reserved at the start. One
    // block of 128 frames gives 512 data bytes and a RIFF size of 548, the file's length less 8.
    const auto data = static_cast<uint32_t>(bytes.size() - 44);
    const auto header = wav_header(data + 36, data);
    std::copy(header.begin(), header.end(), bytes.begin());
    return bytes;
}

bool render_wav_file(Song& song, const std::string& path, std::string& error, uint64_t max_blocks) {
    WavDump wav;
    if (!wav.create(path, error)) return false;
    render_offline(
        song, [&](const int16_t* frames, int count) { wav.append(frames, count); }, max_blocks);
    // The sink passes on no result from append, so a failed write or a full file is reported only
    // after rendering ends.
    if (!wav.complete()) {
        error = path + ": write failed: " + wav.error();
        return false;
    }
    if (wav.full()) {
        error = path + ": a WAV file holds at most 4 GiB; the song is longer";
        return false;
    }
    return true;
}

}  // namespace halvenmoor
