/*
 * Serialises a song description into a flat byte vector, then shifts the bytes into their stored
 * form. Machine records come first, each with its inputs and patterns, then the song's closing
 * fields and the sequence tracks. Variable-length lists go out behind their count, while gains and
 * parameter blocks take their length from the input count, the track count and the type table.
 * Lists shorter than the input count are filled with defaults, and longer ones are cut to it.
 */
#include "image_writer.h"

#include <cstring>

#include "machine_types.h"

namespace halvenmoor {
namespace {

constexpr uint8_t kRawMarker = 7;

void put_u8(std::vector<uint8_t>& out, uint8_t v) {
    out.push_back(v);
}
// Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_i32(std::vector<uint8_t>& out, int32_t v) {
    put_u32(out, static_cast<uint32_t>(v));
}
void put_f32(std::vector<uint8_t>& out, float v) {
    uint32_t bits;
    // Copies the bit pattern without breaking the aliasing rules; 1.0f is 0x3F800000 and goes out
    // as 00 00 80 3F.
    std::memcpy(&bits, &v, 4);
    put_u32(out, bits);
}

// A block of size zero leaves no trace, not even a marker: a type without global parameters, or a
// machine with no tracks, adds nothing here. The track block covers all tracks at once, so 3 bytes
// per track and 4 tracks make one block of 12.
void put_blocks(std::vector<uint8_t>& out, const MachineTypeInfo* info, uint16_t tracks,
                const ImageBlock& global, const ImageBlock& track) {
    if (info == nullptr) return;
    if (info->global_bytes > 0) append_block(out, global, info->global_bytes);
    const size_t track_size = size_t{info->track_bytes} * tracks;
    if (track_size > 0) append_block(out, track, track_size);
}

}  // namespace

std::array<uint8_t, 5> tempo_block(uint16_t bpm, uint8_t tpb) {
    // The bpm is stored low byte first at offsets 2 and 3: 300 (0x012C) becomes 2C 01.
    return {0, 0, static_cast<uint8_t>(bpm), static_cast<uint8_t>(bpm >> 8), tpb};
}

void append_block(std::vector<uint8_t>& out, const ImageBlock& block, size_t size) {
    switch (block.form) {
        case ImageBlock::Form::raw:
            put_u8(out, kRawMarker);
            // `size` plays no part in this form: the bytes go out at their own length, even where
            // that differs from the type's.
            out.insert(out.end(), block.bytes.begin(), block.bytes.end());
            return;
        case ImageBlock::Form::sparse:
            put_u8(out, static_cast<uint8_t>(block.entries.size()));
            for (const auto& e : block.entries) put_u8(out, e.first);
            for (const auto& e : block.entries) put_u8(out, e.second);
            return;
        case ImageBlock::Form::shortest: {
            std::vector<uint8_t> bytes = block.bytes;
            // A short block is filled up with "not given" bytes, and a longer one is cut to
            // `size`.
            bytes.resize(size, 0xFF);
            size_t given = 0;
            bool addressable = true;  // every given byte has an index that fits a byte
            for (size_t i = 0; i < size; ++i) {
                if (bytes[i] == 0xFF) continue;
                ++given;
                addressable = addressable && i <= 255;
            }
            // Sparse takes 1 + 2n bytes, raw 1 + B. A marker of 7 always means raw, so a
            // block with exactly seven given bytes is never sparse; n must also fit the marker.
            const bool sparse = 2 * given < size && given != kRawMarker && given <= 255 && addressable;
            if (!sparse) {
                put_u8(out, kRawMarker);
                out.insert(out.end(), bytes.begin(), bytes.end());
                return;
            }
            // The sparse layout is the count, then the indexes, then the values. With size 10 and
            // only bytes 2 and 5 given, 4 < 10 holds and the result is 02 02 05 and two values, 5
            // bytes instead of 11 raw. With five given, 10 < 10 fails and the block goes out raw.
            put_u8(out, static_cast<uint8_t>(given));
            for (size_t i = 0; i < size; ++i)
                if (bytes[i] != 0xFF) put_u8(out, static_cast<uint8_t>(i));
            for (size_t i = 0; i < size; ++i)
                if (bytes[i] != 0xFF) put_u8(out, bytes[i]);
            return;
        }
    }
}

std::vector<uint8_t> encode_image(const ImageSong& song) {
    std::vector<uint8_t> out;
    put_u16(out, static_cast<uint16_t>(song.machines.size()));
    for (const ImageMachine& m : song.machines) {
        put_u8(out, m.type);
        // Decided by the type alone, not by the record's position.
        const bool master = m.type == 0;
        const MachineTypeInfo* info = master ? nullptr : machine_type_info(m.type);
        const auto input_count = static_cast<int32_t>(m.inputs.size());
        if (master) {
            out.insert(out.end(), m.master_params.begin(), m.master_params.end());
            put_i32(out, input_count);
            for (int32_t i : m.inputs) put_i32(out, i);
            // All left gains precede all right gains, and an input without one gets 1.0.
            for (size_t k = 0; k < m.inputs.size(); ++k)
                put_f32(out, k < m.left_gains.size() ? m.left_gains[k] : 1.0f);
            for (size_t k = 0; k < m.inputs.size(); ++k)
                put_f32(out, k < m.right_gains.size() ? m.right_gains[k] : 1.0f);
        } else {
            put_u16(out, static_cast<uint16_t>(m.init_data.size()));
            out.insert(out.end(), m.init_data.begin(), m.init_data.end());
            put_u16(out, m.track_count);
            put_blocks(out, info, m.track_count, m.global, m.track);
            put_i32(out, input_count);
            for (int32_t i : m.inputs) put_i32(out, i);
            for (size_t k = 0; k < m.inputs.size(); ++k)
                put_f32(out, k < m.gains.size() ? m.gains[k] : 1.0f);
            for (size_t k = 0; k < m.inputs.size(); ++k)
                put_u8(out, k < m.connection_bytes.size() ? m.connection_bytes[k] : 0);
        }
        put_u16(out, static_cast<uint16_t>(m.patterns.size()));
        for (const ImagePattern& p : m.patterns) {
            put_u16(out, static_cast<uint16_t>(p.rows.size()));
            put_u8(out, p.reserved);
            for (const ImageRow& r : p.rows) {
                // One gain per input precedes the row's blocks; a missing one is -1, stored as FF
                // FF. Master rows carry only their five tempo bytes.
                for (size_t k = 0; k < m.inputs.size() && !master; ++k)
                    put_u16(out, static_cast<uint16_t>(k < r.gains.size() ? r.gains[k] : -1));
                if (master)
                    out.insert(out.end(), r.tempo.begin(), r.tempo.end());
                else
                    put_blocks(out, info, m.track_count, r.global, r.track);
            }
        }
    }
    put_i32(out, song.reserved0);
    put_i32(out, song.reserved1);
    put_u32(out, song.end_tick);
    put_u16(out, static_cast<uint16_t>(song.tracks.size()));
    for (const ImageTrack& t : song.tracks) {
        put_u16(out, t.machine);
        put_u32(out, static_cast<uint32_t>(t.events.size()));
        for (const ImageEvent& e : t.events) {
            put_i32(out, e.tick);
            put_i32(out, e.value);
        }
    }
    return out;
}

std::vector<uint8_t> store_image(std::vector<uint8_t> decoded) {
    // The cast wraps the sum: 0xFF is stored as 0x00.
    for (uint8_t& b : decoded) b = static_cast<uint8_t>(b + 1);
    return decoded;
}

}  // namespace halvenmoor
