#pragma once

#include <cstdint>
#include <span>

namespace halvenmoor {

// Room in a machine's work buffer: interleaved stereo f32, left first.
inline constexpr int kMachineBufferFrames = 22050;
// Largest piece the player hands to process(): one output block.
inline constexpr int kMaxPieceFrames = 128;

// Base of every generator and effect. The player calls it at exactly five places: in the
// factory (init, set_track_count, tick) and in the graph evaluation (tick, process).
class Machine {
  public:
    virtual ~Machine() = default;

    // Called once, right after construction, with the machine's init data. The bytes stay
    // valid for the whole run. The length is passed so that no machine reads past its data.
    virtual void init(std::span<const uint8_t> init_data) = 0;

    // New parameter values are in place: global_params (and, for types with per-track
    // parameters, track_params) refer to the block to apply. Bytes a row does not give are
    // 0xFF; each machine decides per parameter which value means "not given".
    virtual void tick() = 0;

    // Processes `frames` frames (1..128) of `buffer` in place. When has_input is true the
    // buffer holds the gain-weighted sum of the inputs; otherwise it holds whatever this
    // machine left there earlier. Returns true when the buffer now holds output, false when
    // the machine is silent for this call (the caller then ignores the buffer).
    virtual bool process(float* buffer, int frames, bool has_input) = 0;

    // Called once, after init, and only for types with per-track parameters.
    virtual void set_track_count(int count) { track_count = count; }

    int32_t track_count = 0;
    // Global block for the next tick(); null for types without global parameters.
    const uint8_t* global_params = nullptr;
    // Track block for the next tick(): track_count groups of the type's per-track size.
    const uint8_t* track_params = nullptr;
};

// Little-endian reads from parameter blocks and init data.
inline uint16_t read_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace halvenmoor
