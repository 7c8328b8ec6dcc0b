// The health check on fixture songs, its judgement of figures at the targets' edges, and the
// player's dump compared with the offline render.
#include "tools/song_health/health_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace halvenmoor::health {
namespace {

const std::string kSongs = SONGS_DIR;

songtool::LoadedSong load(const std::string& name) {
    songtool::Diagnostics d(name);
    songtool::LoadedSong song;
    EXPECT_TRUE(songtool::load_song_file(kSongs + "/" + name, d, song));
    return song;
}

const MachineFigures& machine(const SongFigures& f, const std::string& name) {
    for (const MachineFigures& m : f.machines)
        if (m.name == name) return m;
    throw std::runtime_error("no machine " + name);
}

const Check& check(const std::vector<Check>& checks, const std::string& name) {
    for (const Check& c : checks)
        if (c.name == name) return c;
    throw std::runtime_error("no check " + name);
}

TEST(SongHealth, EffectsThatPassTheirInputAreCaughtAndAClipperIsNot) {
    const SongFigures f = measure_song(load("health_passthrough.yaml"));
    EXPECT_NEAR(f.master.length_seconds, 80 * 5512 / 44100.0, 128 / 44100.0);
    const MachineFigures& tone = machine(f, "tone");
    EXPECT_TRUE(tone.source);
    EXPECT_NEAR(tone.heard_seconds, f.master.length_seconds, 0.01);
    // A 220 Hz sine of amplitude 4096 has RMS 4096 / sqrt 2: -21.07 dBFS.
    EXPECT_NEAR(tone.rms_dbfs, 20.0 * std::log10(4096.0 / std::sqrt(2.0) / 32768.0), 0.05);

    // The unset band passes the mix of its inputs bit for bit, whatever their gains and with
    // the muted source left out; the limiter gives its input 63 frames late, which its
    // latency accounts for.
    for (const char* name : {"bus", "late"}) {
        const MachineFigures& m = machine(f, name);
        EXPECT_FALSE(m.source);
        EXPECT_EQ(m.changed_seconds, 0.0) << name;
        EXPECT_LT(m.median_residual_db, -120.0) << name;
        EXPECT_NEAR(m.sounding_seconds, f.master.length_seconds, 0.01) << name;
    }
    // The bus: 0.5 x tone plus the hum at -0.75 and 0.5 for half the time each, two sines
    // of amplitude 4096 at 220 and 110 Hz, so its power is (0.25 + (0.5625 + 0.25)/2) of
    // one sine's.
    EXPECT_NEAR(machine(f, "bus").rms_dbfs,
                10.0 * std::log10((0.25 + (0.5625 + 0.25) / 2) * std::pow(4096.0 / 32768.0, 2) / 2),
                0.05);
    // A muted machine is silent as the mix hears it.
    EXPECT_EQ(machine(f, "muted").heard_seconds, 0.0);
    EXPECT_EQ(machine(f, "muted").rms_dbfs, -200.0);
    EXPECT_EQ(machine(f, "late").latency, 63);

    // A sine clipped at half its amplitude, sin(theta_c) = 1/2: over a quarter period its
    // mean square is (2/pi)(theta_c/2 - sin(2 theta_c)/4 + (pi/2 - theta_c)/4) and its
    // fundamental (4/pi)(theta_c/2 - sin(2 theta_c)/4 + cos(theta_c)/2); the best gain
    // keeps the fundamental and leaves the harmonics.
    const double tc = std::numbers::pi / 6.0;
    const double part = tc / 2.0 - std::sin(2.0 * tc) / 4.0;
    const double mean_square = 2.0 / std::numbers::pi * (part + (std::numbers::pi / 2 - tc) / 4);
    const double b1 = 4.0 / std::numbers::pi * (part + std::cos(tc) / 2.0);
    const double expected = 10.0 * std::log10(1.0 - b1 * b1 / 2.0 / mean_square);  // -12.9 dB
    const MachineFigures& clip = machine(f, "clip");
    EXPECT_NEAR(clip.median_residual_db, expected, 0.2);
    EXPECT_NEAR(clip.changed_seconds, f.master.length_seconds, 0.01);
    for (const MachineFigures& m : f.machines) {
        EXPECT_TRUE(m.reaches_master) << m.name;
        EXPECT_EQ(m.non_finite, 0u) << m.name;
    }

    const std::vector<Check> checks = judge(f, nullptr);
    EXPECT_TRUE(check(checks, "heard: tone (samplegen)").passed);
    EXPECT_FALSE(check(checks, "changes its input: bus (parameq)").passed);
    EXPECT_FALSE(check(checks, "heard: muted (samplegen)").passed);
    EXPECT_FALSE(check(checks, "changes its input: late (slimit)").passed);
    EXPECT_TRUE(check(checks, "changes its input: clip (sdist)").passed);
    EXPECT_TRUE(check(checks, "no NaN or Inf in any stem").passed);
}

TEST(SongHealth, ASilentSongFailsWhatSilenceBreaks) {
    const SongFigures f = measure_song(load("health_silent.yaml"));
    const std::vector<Check> checks = judge(f, nullptr);
    for (const char* failing :
         {"length", "integrated loudness", "loudness range", "all twelve machine types present",
          "every machine reaches the master", "heard: unplayed (samplegen)",
          "changes its input: pan (span)", "no silence over 2 s inside the song"})
        EXPECT_FALSE(check(checks, failing).passed) << failing;
    EXPECT_EQ(check(checks, "every machine reaches the master").measured,
              "not reaching it: loose");
    EXPECT_NEAR(f.master.longest_silence_seconds, 4.0, 0.06);
    EXPECT_EQ(f.missing_types.size(), 9u);
}

// Figures that meet every target, and each one moved just past its edge.
TEST(SongHealth, JudgementAtTheTargetsEdges) {
    SongFigures good;
    MasterFigures& m = good.master;
    m = {.length_seconds = 150.0, .integrated_lufs = -13.0, .loudness_range_lu = 4.0,
         .true_peak_dbtp = -1.0, .sample_peak_dbfs = -1.2, .rail_samples = 0,
         .side_to_mid_db = -6.0, .bass_share_db = -7.0, .longest_silence_seconds = 2.0,
         .longest_silence_start = 10.0, .last_second_peak_dbfs = -60.5,
         .last_half_second_peak_dbfs = -70.0};
    good.machines = {
        {.index = 1, .name = "pad", .type = "fungus", .source = true, .reaches_master = true,
         .heard_seconds = 8.0},
        {.index = 2, .name = "room", .type = "sreverb", .reaches_master = true,
         .changed_seconds = 8.0}};
    for (const Check& c : judge(good, nullptr)) EXPECT_TRUE(c.passed) << c.name << ": " << c.measured;

    struct Case {
        std::string check;
        std::function<void(SongFigures&)> change;
    };
    const Case cases[] = {
        {"no NaN or Inf in any stem", [](SongFigures& f) { f.machines[1].non_finite = 1; }},
        {"length", [](SongFigures& f) { f.master.length_seconds = 149.9; }},
        {"length", [](SongFigures& f) { f.master.length_seconds = 240.1; }},
        {"integrated loudness", [](SongFigures& f) { f.master.integrated_lufs = -12.9; }},
        {"integrated loudness", [](SongFigures& f) { f.master.integrated_lufs = -15.1; }},
        {"true peak", [](SongFigures& f) { f.master.true_peak_dbtp = -0.9; }},
        {"loudness range", [](SongFigures& f) { f.master.loudness_range_lu = 3.9; }},
        {"loudness range", [](SongFigures& f) { f.master.loudness_range_lu = 12.1; }},
        {"no master sample at the 16-bit rails", [](SongFigures& f) { f.master.rail_samples = 1; }},
        {"all twelve machine types present",
         [](SongFigures& f) { f.missing_types = {"zdelay"}; }},
        {"every machine reaches the master",
         [](SongFigures& f) { f.machines[0].reaches_master = false; }},
        {"heard: pad (fungus)", [](SongFigures& f) { f.machines[0].heard_seconds = 7.9; }},
        {"changes its input: room (sreverb)",
         [](SongFigures& f) { f.machines[1].changed_seconds = 7.9; }},
        {"side-to-mid energy", [](SongFigures& f) { f.master.side_to_mid_db = -5.9; }},
        {"side-to-mid energy", [](SongFigures& f) { f.master.side_to_mid_db = -20.1; }},
        {"bass below 150 Hz", [](SongFigures& f) { f.master.bass_share_db = -7.1; }},
        {"bass below 150 Hz", [](SongFigures& f) { f.master.bass_share_db = -0.9; }},
        {"no silence over 2 s inside the song",
         [](SongFigures& f) { f.master.longest_silence_seconds = 2.05; }},
        {"the last second dies", [](SongFigures& f) { f.master.last_second_peak_dbfs = -60.0; }},
    };
    for (const Case& c : cases) {
        SongFigures f = good;
        c.change(f);
        for (const Check& result : judge(f, nullptr))
            EXPECT_EQ(result.passed, result.name != c.check)
                << c.check << " changed; " << result.name << ": " << result.measured;
    }
}

TEST(SongHealth, ThePlayersDumpIsComparedByteForByte) {
    const SongFigures f = measure_song(load("health_passthrough.yaml"));
    const PlayerResult same = compare_with_player(FIXTURE_PLAYER, f.wav);
    EXPECT_TRUE(same.matches) << same.detail;
    // The player of another song writes other bytes, and the check says where they differ.
    const SongFigures silent = measure_song(load("health_silent.yaml"));
    const PlayerResult other = compare_with_player(FIXTURE_PLAYER, silent.wav);
    EXPECT_FALSE(other.matches);
    EXPECT_NE(other.detail.find("first difference at byte"), std::string::npos) << other.detail;
    EXPECT_FALSE(compare_with_player("/nonexistent/player", f.wav).matches);
}

TEST(SongHealth, CommandLineSaysWhatFailedAgainstWhatWasNeeded) {
    std::ostringstream out, err;
    EXPECT_EQ(run_song_health({kSongs + "/health_passthrough.yaml", "--player", FIXTURE_PLAYER},
                              out, err),
              1);
    const std::string text = out.str();
    EXPECT_NE(text.find("FAIL  changes its input: bus (parameq): 0.0 s with residual at or "
                        "above -30 dB"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; needs at least 8 s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PASS  the player's -wav dump is the offline render"), std::string::npos)
        << text;
    EXPECT_NE(text.find("checks failed\n"), std::string::npos);

    std::ostringstream out2, err2;
    EXPECT_EQ(run_song_health({kSongs + "/missing.yaml"}, out2, err2), 2);
    EXPECT_EQ(run_song_health({}, out2, err2), 2);
}

}  // namespace
}  // namespace halvenmoor::health
