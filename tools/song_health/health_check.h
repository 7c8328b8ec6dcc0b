#pragma once

// The song's health check: renders a song offline with every machine's output, measures the
// master and each machine, and judges the figures against the song's targets.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "health_measures.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::health {

// The targets. Levels are dBFS with the 16-bit full scale as 0 dBFS.
struct Limits {
    double min_length_seconds = 150.0;  // 2:30
    double max_length_seconds = 240.0;  // 4:00
    double min_lufs = -15.0;
    double max_lufs = -13.0;
    double max_true_peak_dbtp = -1.0;
    double min_loudness_range_lu = 4.0;
    double max_loudness_range_lu = 12.0;
    double min_side_to_mid_db = -20.0;
    double max_side_to_mid_db = -6.0;
    // Energy below 150 Hz relative to all of it: -7 dB is a fifth of the energy, -1 dB four
    // fifths. Pink noise from 20 Hz to 20 kHz reads -5.4 dB; dance mixes sit near -3 dB.
    double min_bass_share_db = -7.0;
    double max_bass_share_db = -1.0;
    double max_silence_seconds = 2.0;
    double max_last_second_peak_dbfs = -60.0;
    // A source is heard in a half-second window whose stem RMS reaches this.
    double heard_dbfs = -40.0;
    double min_heard_seconds = 8.0;
    // An effect changes a half-second window whose stem RMS reaches `sounding_dbfs` and
    // whose residual (what is left after the best gain per channel) reaches `changed_db`.
    double sounding_dbfs = -60.0;
    double changed_db = -30.0;
    double min_changed_seconds = 8.0;
};

struct MachineFigures {
    int index = 0;
    std::string name;
    std::string type;
    bool source = false;  // fungus and samplegen make sound; every other type is an effect
    int latency = 0;      // frames by which the machine's output lags its input
    bool reaches_master = false;
    uint64_t non_finite = 0;  // NaN or Inf samples in its output
    // Of the output as the mix takes it (silence while muted), over the whole song.
    double peak_dbfs = 0.0;
    double rms_dbfs = 0.0;
    double heard_seconds = 0.0;    // windows at or above Limits::heard_dbfs
    double changed_seconds = 0.0;  // effects: windows that count as changed
    double sounding_seconds = 0.0;  // effects: windows at or above Limits::sounding_dbfs
    double median_residual_db = 0.0;  // effects: over the sounding windows
};

struct SongFigures {
    MasterFigures master;
    std::vector<MachineFigures> machines;
    std::vector<std::string> missing_types;  // of the twelve types besides the master
    std::vector<uint8_t> wav;                // what the player's -wav dump must hold
};

// Renders `song` offline and measures it.
SongFigures measure_song(const songtool::LoadedSong& song, const Limits& limits = {});

// Runs `player` with HALVENMOOR_AUDIO=silent:50 and -wav in a fresh temporary folder and
// compares its dump with `wav`. `detail` says what differed.
struct PlayerResult {
    bool matches = false;
    std::string detail;
};
PlayerResult compare_with_player(const std::string& player, const std::vector<uint8_t>& wav);

struct Check {
    std::string name;
    bool passed = false;
    std::string measured;
    std::string needed;
};

// Every check on the figures, in the order they are printed; the player's check only when
// `player` is given.
std::vector<Check> judge(const SongFigures& figures, const PlayerResult* player,
                         const Limits& limits = {});

// song_health SONG [--player PLAYER]: exit 0 when every check passes, 1 when one fails, 2
// when the song cannot be read or the arguments are wrong.
int run_song_health(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace halvenmoor::health
