#include "sequencer.h"

#include "machine_types.h"
#include "signal_graph.h"

namespace halvenmoor {
namespace {

// 2^-14: a gain row entry v sets the connection's gain to v / 16384.
constexpr double kGainUnit = 0.00006103515625;

void perform_event(Song& song, const SequenceTrack& track, uint32_t value) {
    MachineSlot& slot = song.slots[track.machine_index];
    if (value == 0) {
        slot.mute = true;
    } else if (value == 1) {
        slot.pattern_slots[track.pattern_slot] = nullptr;
    } else if (value >= 16) {
        slot.pattern_slots[track.pattern_slot] = &slot.patterns[value - 16];
        slot.row_positions[track.pattern_slot] = 0;
        slot.mute = slot.held_mute;
    }
}

void apply_tempo(Song& song) {
    MachineSlot& master = song.slots[0];
    const Pattern* pattern = master.pattern_slots[0];
    if (pattern == nullptr) return;
    song.timing.samples_per_tick =
        tempo_row_samples_per_tick(song, pattern->rows[master.row_positions[0]].global_params);
    if (++master.row_positions[0] == pattern->row_count) master.pattern_slots[0] = nullptr;
}

// Performs the events of the current tick: track after track in sequence order, each
// track's events of this tick in stored order. Each track's cursor walks its events in tick
// order, so a tick costs the events it has, not every event of the song.
void perform_events(Song& song) {
    const auto now = static_cast<uint32_t>(song.current_tick);
    for (SequenceTrack& track : song.sequence_tracks) {
        if (now == 0) track.next_event = 0;  // the song starts from its first tick
        const size_t count = track.events.size();
        size_t& next = track.next_event;
        while (next < count && static_cast<uint32_t>(track.event_in_tick_order(next).tick) < now)
            ++next;
        for (; next < count; ++next) {
            const SequenceEvent& e = track.event_in_tick_order(next);
            if (static_cast<uint32_t>(e.tick) != now) break;
            perform_event(song, track, static_cast<uint32_t>(e.value));
        }
    }
}

// Returns false when the song has reached its end tick.
bool start_tick(Song& song) {
    if (static_cast<uint32_t>(song.current_tick) >= song.end_tick) {
        song.song_ended = true;
        return false;
    }
    perform_events(song);
    apply_tempo(song);
    for (size_t i = 1; i < song.slots.size(); ++i) song.slots[i].rows_applied = false;
    // Ticks count as unsigned 32-bit numbers, so an end tick above 2^31 is reached without
    // overflowing the signed counter.
    song.current_tick = static_cast<int32_t>(static_cast<uint32_t>(song.current_tick) + 1u);
    return true;
}

}  // namespace

int32_t tempo_row_samples_per_tick(const Song& song, const uint8_t* row) {
    uint32_t bpm = read_u16(row + 2);
    uint32_t tpb = row[4];
    if (bpm == 0xFFFF) bpm = song.master_bpm();
    if (tpb == 0xFF) tpb = song.master_tpb();
    return samples_per_tick_for(bpm, tpb);
}

void render_frames(Song& song, int16_t* out, int frames) {
    if (song.song_ended) return;
    while (frames != 0) {
        if (song.tick_position == 0 && !start_tick(song)) return;
        const int piece = std::min(frames, song.timing.samples_per_tick - song.tick_position);
        song.tick_position += piece;
        frames -= piece;
        if (song.tick_position >= song.timing.samples_per_tick) song.tick_position = 0;
        render_chunk(song, out, piece);
        out += 2 * piece;
    }
}

void apply_rows(MachineSlot& slot) {
    const bool has_tracks = machine_type_info(slot.type)->track_bytes != 0;
    Machine& machine = *slot.machine;
    for (int k = 0; k < kPatternSlots; ++k) {
        const Pattern* pattern = slot.pattern_slots[k];
        if (pattern == nullptr) continue;
        const PatternRow& row = pattern->rows[slot.row_positions[k]];
        for (int c = 0; c < slot.input_count; ++c) {
            const auto v = static_cast<int16_t>(read_u16(row.gains + 2 * c));
            if (v != -1) slot.input_gains[c] = static_cast<float>(v * kGainUnit);
        }
        machine.global_params = row.global_params;
        if (has_tracks) machine.track_params = row.track_params;
        machine.tick();
        if (++slot.row_positions[k] == pattern->row_count) slot.pattern_slots[k] = nullptr;
    }
    slot.rows_applied = true;
}

}  // namespace halvenmoor
