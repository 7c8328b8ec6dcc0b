#include "song_length.h"

#include <algorithm>

#include "player/sequencer.h"
#include "player/song_timing.h"

namespace halvenmoor::songtool {

TempoMap::TempoMap(const Song& song) {
    length_.ticks = song.end_tick;
    uint64_t spt =
        static_cast<uint64_t>(samples_per_tick_for(song.master_bpm(), song.master_tpb()));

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

    uint64_t frame = 0;
    auto set_tempo = [&](uint64_t tick, uint64_t samples_per_tick) {
        if (!runs_.empty() && runs_.back().samples_per_tick == samples_per_tick) return;
        if (!runs_.empty() && runs_.back().tick == tick) runs_.pop_back();
        runs_.push_back({tick, frame, samples_per_tick});
    };
    set_tempo(0, spt);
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
            frame += spt * (until - tick);
            tick = until;
            continue;
        }
        spt = static_cast<uint64_t>(
            tempo_row_samples_per_tick(song, playing->rows[row].global_params));
        set_tempo(tick, spt);
        if (++row == playing->row_count) playing = nullptr;
        frame += spt;
        ++tick;
    }
    length_.frames = frame;
}

uint64_t TempoMap::frame_at_tick(uint64_t tick) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), tick,
                               [](uint64_t t, const Run& r) { return t < r.tick; });
    const Run& r = *(it - 1);
    return r.frame + (tick - r.tick) * r.samples_per_tick;
}

uint64_t TempoMap::tick_at_frame(uint64_t frame) const {
    if (frame >= length_.frames) return length_.ticks;
    auto it = std::upper_bound(runs_.begin(), runs_.end(), frame,
                               [](uint64_t f, const Run& r) { return f < r.frame; });
    const Run& r = *(it - 1);
    if (r.samples_per_tick == 0) return r.tick;
    return r.tick + (frame - r.frame) / r.samples_per_tick;
}

}  // namespace halvenmoor::songtool
