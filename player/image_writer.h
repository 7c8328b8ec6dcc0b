#pragma once

// Builds song images from a plain description: machine records, patterns, rows, sequence
// tracks and events. Tests build their songs with it; the song compiler writes with it.
// It writes what it is given, so a test can also describe a broken song.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace halvenmoor {

// One parameter block as it is to be stored.
struct ImageBlock {
    enum class Form : uint8_t {
        shortest,  // from `bytes` (B bytes, 0xFF = not given): sparse or raw, whichever is shorter
        raw,       // `bytes` as they are, behind the raw marker
        sparse,    // `entries` (index, value) in order, behind a marker of their count
    };
    Form form = Form::shortest;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint8_t, uint8_t>> entries;

    static ImageBlock shortest(std::vector<uint8_t> b) {
        return {Form::shortest, std::move(b), {}};
    }
    static ImageBlock raw(std::vector<uint8_t> b) { return {Form::raw, std::move(b), {}}; }
    static ImageBlock sparse(std::vector<std::pair<uint8_t, uint8_t>> e) {
        return {Form::sparse, {}, std::move(e)};
    }
};

struct ImageRow {
    std::vector<int16_t> gains;      // one per input connection (-1 keeps the gain)
    std::array<uint8_t, 5> tempo{};  // master rows only
    ImageBlock global;               // types with global parameters
    ImageBlock track;                // types with per-track parameters and tracks
};

struct ImagePattern {
    uint8_t reserved = 0;
    std::vector<ImageRow> rows;
};

struct ImageMachine {
    uint8_t type = 0;
    // Master only.
    std::array<uint8_t, 5> master_params{};
    std::vector<float> left_gains, right_gains;
    // Other types.
    std::vector<uint8_t> init_data;
    uint16_t track_count = 0;
    ImageBlock global, track;
    std::vector<float> gains;
    std::vector<uint8_t> connection_bytes;  // padded with 0 to the input count
    // Both.
    std::vector<int32_t> inputs;
    std::vector<ImagePattern> patterns;
};

struct ImageEvent {
    int32_t tick;
    int32_t value;
};

struct ImageTrack {
    uint16_t machine = 0;
    std::vector<ImageEvent> events;
};

struct ImageSong {
    std::vector<ImageMachine> machines;  // record order; record 0 is the master
    int32_t reserved0 = 0, reserved1 = 0;
    uint32_t end_tick = 0;
    std::vector<ImageTrack> tracks;
};

// Sequence event values.
inline constexpr int32_t kEventMute = 0;
inline constexpr int32_t kEventStop = 1;
inline constexpr int32_t event_play(int pattern) {
    return 16 + pattern;
}

// A master parameter (or tempo) block for `bpm` and `tpb`; 0xFFFF / 0xFF mean not given.
std::array<uint8_t, 5> tempo_block(uint16_t bpm, uint8_t tpb);

// The decoded image of `song`. Block sizes come from the type table; a type the table does
// not know has no blocks.
std::vector<uint8_t> encode_image(const ImageSong& song);

// The stored form: every byte one more, modulo 256, than the decoded image.
std::vector<uint8_t> store_image(std::vector<uint8_t> decoded);

// Appends `block` of `size` bytes in its stored form (marker, then raw or sparse data).
void append_block(std::vector<uint8_t>& out, const ImageBlock& block, size_t size);

}  // namespace halvenmoor
