#include "song_length.h"

#include <algorithm>
#include <vector>

#include "player/sequencer.h"
#include "player/song_timing.h"

namespace halvenmoor::songtool {

SongLength song_length(const Song& song) {
    SongLength length;
    length.ticks = song.end_tick;
    const uint16_t master_bpm = song.master_bpm();
    const uint8_t master_tpb = song.master_tpb();
    uint64_t spt = static_cast<uint64_t>(samples_per_tick_for(master_bpm, master_tpb));

    // Only the first track that names the master drives the tempo.
    const SequenceTrack* tempo = nullptr;
    for (const SequenceTrack& t : song.sequence_tracks)
        if (t.machine_index == 0) {
            tempo = &t;
            break;
        }
    std::vector<SequenceEvent> events;
    if (tempo != nullptr)
        for (const SequenceEvent& e : tempo->events)
            if (e.tick >= 0 && static_cast<uint64_t>(e.tick) < song.end_tick) events.push_back(e);
    std::stable_sort(
        events.begin(), events.end(),
        [](const SequenceEvent& a, const SequenceEvent& b) { return a.tick < b.tick; });

    const Pattern* playing = nullptr;
    size_t row = 0;
    size_t next = 0;
    uint64_t tick = 0;
    while (tick < song.end_tick) {
        while (next < events.size() && static_cast<uint64_t>(events[next].tick) == tick) {
            const uint32_t value = static_cast<uint32_t>(events[next].value);
            if (value == 1) playing = nullptr;
            if (value >= 16) {
                playing = &song.slots[0].patterns[value - 16];
                row = 0;
            }
            ++next;
        }
        if (playing == nullptr) {
            // Nothing changes the tempo until the next event.
            const uint64_t until =
                next < events.size() ? static_cast<uint64_t>(events[next].tick) : song.end_tick;
            length.frames += spt * (until - tick);
            tick = until;
            continue;
        }
        spt = static_cast<uint64_t>(
            tempo_row_samples_per_tick(song, playing->rows[row].global_params));
        if (++row == playing->row_count) playing = nullptr;
        length.frames += spt;
        ++tick;
    }
    return length;
}

}  // namespace halvenmoor::songtool
