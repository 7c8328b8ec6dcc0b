// Fixture songs of the delay machines (vardelay, zdelay) and the panner, rendered with
// songtool and checked on their stems against closed forms; and the machine reference's
// examples for these machines in docs/song-format.md, which must compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "machines/delays/span_machine.h"
#include "machines/delays/vardelay_machine.h"
#include "machines/delays/zdelay_machine.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

constexpr int kBlock = 128;           // frames per output block
constexpr int kFramesPerTick = 5512;  // 2,646,000 / (120 bpm x 4 ticks per beat)

// One channel of a stem.
struct Stem {
    std::vector<float> samples;  // interleaved stereo
    size_t frames() const { return samples.size() / 2; }
    float at(size_t frame, int channel) const { return samples[2 * frame + channel]; }
};

// Renders a fixture song with songtool and reads every machine's stem, by machine name.
std::map<std::string, Stem> render_stems(const std::string& song) {
    std::map<std::string, Stem> stems;
    for (auto& [name, samples] : test::render_stems(std::string(SONGS_DIR) + "/" + song))
        stems[name].samples = std::move(samples);
    EXPECT_FALSE(stems.empty()) << song << " does not render";
    return stems;
}

// Root-mean-square of one channel over frames [from, from + n), times sqrt 2: the amplitude
// of a sine that fills the window with whole periods.
double sine_amplitude(const Stem& s, int channel, size_t from, size_t n) {
    double sum = 0.0;
    for (size_t i = from; i < from + n; ++i) sum += double{s.at(i, channel)} * s.at(i, channel);
    return std::sqrt(2.0 * sum / static_cast<double>(n));
}

// vardelay_echo: a 1000-frame burst into a 2205-frame delay (delay_time 500 x 4.41) with
// feedback (96 - 64)/64 = 0.5, dry 127/127 = 1 and wet (128 - 64)/64 = 1, no LFO.
TEST(DelaysSongs, VardelayEchoesAndItsTail) {
    const auto stems = render_stems("vardelay_echo.yaml");
    ASSERT_TRUE(stems.count("burst") && stems.count("echo"));
    const Stem& in = stems.at("burst");
    const Stem& out = stems.at("echo");
    ASSERT_EQ(in.frames(), out.frames());
    const size_t frames = out.frames();
    ASSERT_GT(frames, 60000u);

    constexpr size_t kDelay = 2205;
    constexpr double kFeedback = 0.5;
    // The burst ends within its block; the echo has no input from the next block on.
    size_t last_input = 0;
    for (size_t n = 0; n < frames; ++n)
        if (in.at(n, 0) != 0.0f) last_input = n;
    ASSERT_GT(last_input, 900u);
    ASSERT_LT(last_input, 1000u);
    const size_t first_silent = (last_input / kBlock + 1) * kBlock;

    // The echoes' tail: trunc(D + trunc(m D)) frames, m = ln(3.0517578125e-7) / ln 0.5 passes
    // (about 21.64). The piece that holds the (tail + 1)-th frame without input empties the
    // ring and is silent; pieces are blocks, cut where a tick starts.
    const double m = std::log(3.0517578125e-7) / std::log(kFeedback);
    const size_t tail = static_cast<size_t>(kDelay + std::trunc(m * kDelay));
    EXPECT_EQ(tail, 49929u);
    const size_t last = first_silent + tail;
    const size_t cut = std::max(last / kBlock * kBlock, last / kFramesPerTick * kFramesPerTick);
    ASSERT_LT(cut + 1000, frames);

    // Closed form: the ring takes r[n] = x[n] + 0.5 y[n] and gives back y[n] = r[n - D]; the
    // output is x[n] + y[n].
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c == 0 ? "left" : "right");
        std::vector<double> ring(frames, 0.0);
        bool sounding_before_cut = false;
        for (size_t n = 0; n < frames; ++n) {
            const double x = in.at(n, c);
            const double y = n >= kDelay ? ring[n - kDelay] : 0.0;
            ring[n] = x + kFeedback * y;
            if (n < cut) {
                const double expected = x + y;
                ASSERT_NEAR(out.at(n, c), expected, 0.01 + 1e-6 * std::fabs(expected))
                    << "frame " << n;
                if (n + kBlock >= cut && out.at(n, c) != 0.0f) sounding_before_cut = true;
            } else {
                ASSERT_EQ(out.at(n, c), 0.0f) << "frame " << n << ": after the tail";
            }
        }
        // The 23rd echo (about 0.004) still sounds in the last piece of the tail.
        EXPECT_TRUE(sounding_before_cut);
    }
}

// zdelay_chorus: wet only (dry 0, wet 128 = +1), no feedback, a 4410 Hz sine (10 frames a
// period) of amplitude 40 x 256 = 10240; the panner takes the chorus at pan 86 and at 107
// from tick 6 on.
TEST(DelaysSongs, ZdelayChorusKeepsTheLevelAndSpreadsTheChannels) {
    const auto stems = render_stems("zdelay_chorus.yaml");
    ASSERT_TRUE(stems.count("tone") && stems.count("chorus") && stems.count("pan"));
    const Stem& tone = stems.at("tone");
    const Stem& chorus = stems.at("chorus");
    const Stem& pan = stems.at("pan");
    constexpr double kAmplitude = 10240.0;
    ASSERT_GT(chorus.frames(), 64000u);
    EXPECT_NEAR(sine_amplitude(tone, 0, 1000, 100), kAmplitude, 1.0);

    // Once the glide from creation is over (|Q - 1| below 0.001 after 3000 x ln 1000, about
    // 20,700 frames), the allpass read passes the sine at its own level: its magnitude is 1
    // at every fractional delay (a linear read would lose up to 5 % at this frequency,
    // cos(pi x 4410 / 44100) halfway between frames). The channels' delays differ by up to
    // 2 x 0.05 x 881 frames, several periods of the tone, so the two outputs differ by up to
    // about 2 A.
    double widest = 0.0, level_error = 0.0;
    for (size_t from = 25000; from + 100 <= 64000; from += 100) {
        SCOPED_TRACE("frames from " + std::to_string(from));
        for (int c = 0; c < 2; ++c) {
            const double a = sine_amplitude(chorus, c, from, 100);
            level_error = std::max(level_error, std::fabs(a / kAmplitude - 1.0));
            ASSERT_NEAR(a, kAmplitude, 0.02 * kAmplitude);
        }
        for (size_t n = from; n < from + 100; ++n)
            widest = std::max(widest, std::fabs(double{chorus.at(n, 0)} - chorus.at(n, 1)));
    }
    std::cout << "zdelay_chorus.yaml: largest level error " << level_error
              << ", largest left-right difference " << widest / kAmplitude << " A\n";
    EXPECT_GT(widest, kAmplitude);

    // span: b = (p - 64) x 0.023437867 clamped to 0..1 moves that share of the left input
    // to the right; c = 1 keeps the right input (pan 86: b = 0.51563; pan 107: b = 1).
    const double b_first = 22 * 0.023437867;
    const size_t switch_frame = 6 * kFramesPerTick;
    ASSERT_EQ(pan.frames(), chorus.frames());
    for (size_t n = 0; n < pan.frames(); ++n) {
        const double l = chorus.at(n, 0), r = chorus.at(n, 1);
        const double b = n < switch_frame ? b_first : 1.0;
        ASSERT_NEAR(pan.at(n, 0), l * (1.0 - b), 0.05) << "frame " << n;
        ASSERT_NEAR(pan.at(n, 1), r + l * b, 0.05) << "frame " << n;
    }
}

// zdelay_flanger: wet only, feedback 10^(-1.2 x (24/64)^2) = 0.678 through a delay swept
// between about 25 and 60 frames, on a 2205 Hz sine (20 frames a period) of amplitude
// 4 x 256 = 1024. The comb y = x e^(-jwt) / (1 - f e^(-jwt)) passes the tone between
// A / (1 + f) and A / (1 - f) as the sweep moves wt through whole turns; the sweep is slow
// enough (below 0.001 frames of delay per frame) for the steady-state gain to hold.
TEST(DelaysSongs, ZdelayFlangerSweepsTheCombOverTheTone) {
    const auto stems = render_stems("zdelay_flanger.yaml");
    ASSERT_TRUE(stems.count("flanger"));
    const Stem& out = stems.at("flanger");
    ASSERT_GT(out.frames(), 64000u);
    constexpr double kAmplitude = 1024.0;
    const double f = std::pow(10.0, -1.2 * (24.0 / 64.0) * (24.0 / 64.0));
    const double peak = kAmplitude / (1.0 - f), notch = kAmplitude / (1.0 + f);

    double highest = 0.0, lowest = 1e30;
    for (size_t from = 25000; from + 20 <= 64000; from += 20) {
        const double a = sine_amplitude(out, 0, from, 20);
        highest = std::max(highest, a);
        lowest = std::min(lowest, a);
    }
    std::cout << "zdelay_flanger.yaml: comb gain from " << lowest / kAmplitude << " to "
              << highest / kAmplitude << " (closed form " << notch / kAmplitude << " to "
              << peak / kAmplitude << ")\n";
    EXPECT_NEAR(highest, peak, 0.05 * peak);
    EXPECT_NEAR(lowest, notch, 0.05 * notch);
    // Without a stereo offset both channels read the same delay.
    for (size_t n = 0; n < out.frames(); ++n)
        ASSERT_EQ(out.at(n, 0), out.at(n, 1)) << "frame " << n;
}

// The machine reference for vardelay, zdelay and span: every YAML example compiles
// without a warning (MachineReference checks that every parameter is described).
TEST(DelaysSongs, ReferenceExamplesCompile) {
    const std::string doc = test::read_text(std::string(SONGS_DIR) + "/../../docs/song-format.md");
    const size_t start = doc.find("### vardelay, zdelay, span\n");
    ASSERT_NE(start, std::string::npos);
    size_t end = doc.find("\n## ", start);
    const size_t next = doc.find("\n### ", start + 1);
    if (next < end) end = next;
    const std::string section = doc.substr(start, end - start);

    const std::string open = "```yaml\n";
    int examples = 0;
    for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at + 1)) {
        const size_t body = at + open.size();
        const size_t close = section.find("```", body);
        ASSERT_NE(close, std::string::npos);
        const std::string example = section.substr(body, close - body);
        Diagnostics d("song-format.md, example " + std::to_string(++examples));
        EXPECT_FALSE(compile_song(example, d).empty()) << example;
        for (const Diagnostic& x : d.all()) ADD_FAILURE() << d.format(x);
    }
    EXPECT_GE(examples, 3);  // an echo, a chorus and a flanger at least
}

}  // namespace
}  // namespace halvenmoor::songtool
