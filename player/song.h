#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "machine_api/machine.h"
#include "song_memory.h"
#include "machine_api/song_timing.h"

namespace halvenmoor {

inline constexpr int kPatternSlots = 8;
inline constexpr int kMaxInputs = 64;
inline constexpr int kMixBufferFrames = 11025;

// Where a machine stands in the evaluation of the current piece.
enum class EvalState : uint8_t {
    pending,   // not yet evaluated in this piece
    sounding,  // evaluated: its buffer holds output
    silent,    // evaluated: it put out nothing
};

// One row of a pattern, or a record's initial blocks (then `gains` is null).
struct PatternRow {
    const uint8_t* gains = nullptr;          // M little-endian i16 entries in the image
    const uint8_t* global_params = nullptr;  // G bytes (5 for the master's tempo block)
    const uint8_t* track_params = nullptr;   // P x T bytes
};

struct Pattern {
    uint16_t row_count = 0;
    std::vector<PatternRow> rows;
};

struct SequenceEvent {
    int32_t tick = 0;
    int32_t value = 0;
};

struct SequenceTrack {
    uint16_t machine_index = 0;
    uint32_t event_count = 0;
    int32_t pattern_slot = 0;           // which of its machine's 8 pattern slots this track drives
    std::vector<SequenceEvent> events;  // in stored order
    // The events in the order they happen: by tick (read as unsigned), events of one tick in
    // stored order. Empty when the stored order already is that order.
    std::vector<uint32_t> by_tick;
    size_t next_event = 0;  // the sequencer's cursor into that order

    const SequenceEvent& event_in_tick_order(size_t i) const {
        return by_tick.empty() ? events[i] : events[by_tick[i]];
    }
};

// The player's record of one machine (slot 0: the master).
struct MachineSlot {
    uint8_t type = 0;
    const uint8_t* master_params = nullptr;  // master only: 5 bytes
    const uint8_t* init_data = nullptr;
    uint16_t init_length = 0;
    uint16_t track_count = 0;
    PatternRow initial_params;
    uint16_t pattern_count = 0;
    std::vector<Pattern> patterns;
    std::unique_ptr<Machine> machine;  // none for the master
    std::array<const Pattern*, kPatternSlots> pattern_slots{};
    std::array<uint16_t, kPatternSlots> row_positions{};
    int32_t sequence_track_count = 0;
    std::vector<float> buffer;  // 2 x kMachineBufferFrames, interleaved stereo
    bool rows_applied = false;
    EvalState eval_state = EvalState::pending;
    std::vector<int32_t> input_indices;
    std::vector<float> input_gains;  // changed by gain rows
    const uint8_t* connection_bytes = nullptr;
    int32_t input_count = 0;
    bool mute = false;  // set by the sequence; a muted machine is processed but not heard
    // Keeps the machine muted whatever the sequence does (songtool's --solo and --mute).
    bool held_mute = false;
    double cycles = 0.0;
    double samples = 0.0;
};

// Observes every machine's output after each process call (the offline renderer's stems).
class PieceObserver {
  public:
    virtual ~PieceObserver() = default;
    // `buffer` is null when the machine reported silence for this piece.
    virtual void machine_output(int slot_index, const float* buffer, int frames) = 0;
};

// A loaded song. It owns its decoded image, which the slots refer into, so it never moves.
struct Song {
    Song() = default;
    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;

    std::vector<uint8_t> image;  // decoded (unshifted) image
    uint16_t machine_count = 0;
    std::vector<MachineSlot> slots;
    std::vector<int32_t> master_inputs;
    int32_t master_input_count = 0;
    std::vector<float> master_left_gains;
    std::vector<float> master_right_gains;
    uint32_t end_tick = 0;
    std::vector<SequenceTrack> sequence_tracks;
    SongTiming timing;  // samples_per_tick
    int32_t current_tick = 0;
    int32_t tick_position = 0;
    bool song_ended = false;
    std::vector<float> mix_buffer;                     // 2 x kMixBufferFrames
    std::deque<std::vector<uint8_t>> expanded_blocks;  // sparse blocks, expanded
    PieceObserver* observer = nullptr;
    SongMemory memory;  // what this song takes, as the loader counted it

    uint16_t master_bpm() const { return read_u16(slots[0].master_params + 2); }
    uint8_t master_tpb() const { return slots[0].master_params[4]; }
};

}  // namespace halvenmoor
