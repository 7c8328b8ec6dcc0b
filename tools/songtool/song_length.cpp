/*
 * Works out how long a song lasts and converts between ticks and output frames without rendering
 * audio. The TempoMap constructor walks the tempo track's events once and cuts the song into
 * stretches, each with its start tick, start frame, pattern rows and closing tempo. Both lookups
 * then binary-search those stretches, and song_length builds a map just to read its total.
 */
#include "song_length.h"

#include <algorithm>
#include <cstdio>

#include "player/sequencer.h"
#include "machine_api/song_timing.h"

namespace halvenmoor::songtool {
namespace {

// Frames that the rows of one tempo pattern give, as running sums: entry r is the length of
// rows 0..r-1, so any run of rows costs two lookups.
std::vector<uint64_t> row_frame_sums(const Song& song, const Pattern& pattern) {
    std::vector<uint64_t> sums(pattern.rows.size() + 1, 0);
    for (size_t r = 0; r < pattern.rows.size(); ++r)
        sums[r + 1] = sums[r] + static_cast<uint64_t>(tempo_row_samples_per_tick(
                                    song, pattern.rows[r].global_params));
    return sums;
}

}  // namespace

SongLength song_length(const Song& song) {
    return TempoMap(song).length();
}

TempoMap::TempoMap(const Song& song) {
    length_.ticks = song.end_tick;
    // The tempo until a tempo row plays, and for the whole song when none does.
    uint64_t spt = static_cast<uint64_t>(samples_per_tick_for(song.master_bpm(), song.master_tpb()));

    // Only the first track that names the master drives the tempo.
    const SequenceTrack* tempo = nullptr;
    for (const SequenceTrack& t : song.sequence_tracks)
        if (t.machine_index == 0) {
            tempo = &t;
            break;
        }
    // With no tempo track the count is 0, so event_tick never dereferences the null pointer.
    const size_t event_count = tempo != nullptr ? tempo->events.size() : 0;
    // Ticks are unsigned, as the sequencer counts them.
    auto event_tick = [&](size_t i) -> uint64_t {
        return static_cast<uint32_t>(tempo->event_in_tick_order(i).tick);
    };

    // The song is cut at the ticks of the tempo track's events; between two of them the
    // tempo pattern (if one plays) runs on row by row and then the last tempo holds.
    const Pattern* playing = nullptr;
    const std::vector<uint64_t>* playing_sums = nullptr;
    size_t row = 0;
    size_t next = 0;
    uint64_t tick = 0;
    uint64_t frame = 0;
    // The body runs at least once, so even a song with end tick 0 gets the stretch that the
    // lookups rely on.
    do {
        // All events of one tick apply before time advances, so the last play or stop on a tick
        // wins; other values leave a running pattern alone.
        for (; next < event_count && event_tick(next) == tick; ++next) {
            const auto value = static_cast<uint32_t>(tempo->event_in_tick_order(next).value);
            if (value == 1) playing = nullptr;
            if (value >= 16) {
                const int number = static_cast<int>(value - 16);
                playing = &song.slots[0].patterns[number];
                auto found = sums_.find(number);
                // A std::map keeps its elements in place as it grows, so the pointers stored in
                // earlier stretches stay valid.
                if (found == sums_.end())
                    found = sums_.emplace(number, row_frame_sums(song, *playing)).first;
                playing_sums = &found->second;
                row = 0;
            }
        }
        const uint64_t until =
            next < event_count ? std::min<uint64_t>(event_tick(next), song.end_tick) : song.end_tick;
        uint64_t ticks = until - tick;
        Stretch s;
        s.tick = tick;
        s.frame = frame;
        if (playing != nullptr) {
            const uint64_t rows = std::min<uint64_t>(ticks, playing->rows.size() - row);
            s.sums = playing_sums;
            s.first = row;
            s.rows = rows;
            frame += (*playing_sums)[row + rows] - (*playing_sums)[row];
            row += rows;
            // The last row played sets the tempo that holds. Rows of 1000, 1000 and 2000 frames in
            // an 8-tick stretch give 4000 + 5 * 2000 = 14000 frames.
            if (rows > 0) spt = (*playing_sums)[row] - (*playing_sums)[row - 1];
            if (row == playing->rows.size()) playing = nullptr;
            ticks -= rows;
        }
        s.hold = spt;
        stretches_.push_back(s);
        frame += spt * ticks;
        tick = until;
    } while (tick < song.end_tick);
    length_.frames = frame;
}

uint64_t TempoMap::frame_at_tick(uint64_t tick) const {
    auto it = std::upper_bound(stretches_.begin(), stretches_.end(), tick,
                               [](uint64_t t, const Stretch& s) { return t < s.tick; });
    // The first stretch starts at tick 0, so there is always an element before `it`.
    const Stretch& s = *(it - 1);
    const uint64_t k = tick - s.tick;
    if (k < s.rows) return s.frame + (*s.sums)[s.first + k] - (*s.sums)[s.first];
    const uint64_t pattern_frames =
        s.rows > 0 ? (*s.sums)[s.first + s.rows] - (*s.sums)[s.first] : 0;
    return s.frame + pattern_frames + (k - s.rows) * s.hold;
}

uint64_t TempoMap::tick_at_frame(uint64_t frame) const {
    if (frame >= length_.frames) return length_.ticks;
    auto it = std::upper_bound(stretches_.begin(), stretches_.end(), frame,
                               [](uint64_t f, const Stretch& s) { return f < s.frame; });
    const Stretch& s = *(it - 1);
    const uint64_t into = frame - s.frame;
    if (s.rows > 0) {
        const uint64_t base = (*s.sums)[s.first];
        const uint64_t pattern_frames = (*s.sums)[s.first + s.rows] - base;
        if (into < pattern_frames) {
            // The last row that starts at or before `frame`.
            const auto begin = s.sums->begin() + static_cast<std::ptrdiff_t>(s.first);
            // The range takes in the closing sum, so a larger entry is always found. With sums 0,
            // 1000, 2000, 4000 and `into` 2500 the search stops at 4000 and steps back to row 2.
            const auto end = begin + static_cast<std::ptrdiff_t>(s.rows) + 1;
            const auto row = std::upper_bound(begin, end, base + into) - 1;
            return s.tick + static_cast<uint64_t>(row - begin);
        }
        return s.tick + s.rows + (s.hold > 0 ? (into - pattern_frames) / s.hold : 0);
    }
    return s.tick + (s.hold > 0 ? into / s.hold : 0);
}

std::string position_text(uint64_t frames) {
    // Multiplying first keeps the tenths in integer division. 645 tenths then split into 645 / 600
    // = 1, 64 % 60 = 4 and 645 % 10 = 5.
    const uint64_t tenths = frames * 10 / kSampleRate;
    char text[40];
    std::snprintf(text, sizeof text, "%llu:%02llu.%llu",
                  static_cast<unsigned long long>(tenths / 600),
                  static_cast<unsigned long long>(tenths / 10 % 60),
                  static_cast<unsigned long long>(tenths % 10));
    return text;
}

}  // namespace halvenmoor::songtool
