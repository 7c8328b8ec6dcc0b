// The instrument fixture songs: samplegen's drum kit and fungus's pad, bass and lead, rendered
// by songtool and measured on their stems; a song in which every fungus voice retires; and
// the instruments of docs/song-format.md, which must compile and match the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machines/fungus/fungus_machine.h"
#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;
constexpr double kOversampledRate = 88200.0;
// 120 bpm at 4 ticks per beat: 2,646,000 / 480 frames per tick.
constexpr int kTick = 5512;

std::string song_path(const std::string& name) {
    return std::string(SONGS_DIR) + "/" + name;
}

// ---------------------------------------------------------------------------------------
// Stems and measurements

struct Stereo {
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
};

// Renders a fixture song with `songtool render --stems` and reads every stem, by machine name.
std::map<std::string, Stereo> render_stems(const std::string& name) {
    std::map<std::string, Stereo> stems;
    for (const auto& [machine, samples] : test::render_stems(song_path(name))) {
        Stereo& s = stems[machine];
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            s.left.push_back(samples[i]);
            s.right.push_back(samples[i + 1]);
        }
    }
    EXPECT_FALSE(stems.empty()) << name << " does not render";
    return stems;
}

// The component at `hz` of frames [start, start + count) under a Hann window, scaled so
// that a steady sine of amplitude A gives magnitude A.
std::complex<double> component(const std::vector<float>& x, size_t start, size_t count, double hz) {
    // Both the tone and the window turn by a fixed step per frame.
    const std::complex<double> turn = std::polar(1.0, -2.0 * kPi * hz / kRate);
    const std::complex<double> window_turn =
        std::polar(1.0, 2.0 * kPi / static_cast<double>(count));
    std::complex<double> tone = 1.0, window = 1.0, sum = 0.0;
    double weight = 0.0;
    for (size_t k = 0; k < count; ++k) {
        const double w = 0.5 - 0.5 * window.real();
        sum += static_cast<double>(x[start + k]) * w * tone;
        weight += w;
        tone *= turn;
        window *= window_turn;
    }
    return sum * (2.0 / weight);
}

// The frequency in [lo, hi] where the component's magnitude peaks, on a grid of `step` Hz
// refined by a parabola through the best three points.
double peak_frequency(const std::vector<float>& x, size_t start, size_t count, double lo, double hi,
                      double step) {
    std::vector<double> m;
    for (double f = lo; f <= hi; f += step) m.push_back(std::abs(component(x, start, count, f)));
    const size_t i = static_cast<size_t>(std::max_element(m.begin(), m.end()) - m.begin());
    double f = lo + step * static_cast<double>(i);
    if (i > 0 && i + 1 < m.size()) {
        const double d = m[i - 1] - 2.0 * m[i] + m[i + 1];
        if (d < 0.0) f += step * 0.5 * (m[i - 1] - m[i + 1]) / d;
    }
    return f;
}

// The period in frames of the waveform around frame `centre`: the lag within 15% of
// `guess` at which two periods of signal best match the signal one lag later (normalised
// correlation), refined by a parabola.
double period_at(const std::vector<float>& x, size_t centre, double guess) {
    const int lo = static_cast<int>(guess * 0.85) - 1;
    const int hi = static_cast<int>(guess * 1.15) + 2;
    const int len = static_cast<int>(2.0 * guess);
    const size_t a = centre - static_cast<size_t>((len + hi) / 2);
    std::vector<double> r(static_cast<size_t>(hi + 1), -2.0);
    for (int lag = lo; lag <= hi; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int i = 0; i < len; ++i) {
            const double u = x[a + static_cast<size_t>(i)];
            const double v = x[a + static_cast<size_t>(i + lag)];
            xy += u * v;
            xx += u * u;
            yy += v * v;
        }
        r[static_cast<size_t>(lag)] = xy / std::sqrt(xx * yy);
    }
    int best = lo + 1;
    for (int lag = lo + 1; lag < hi; ++lag)
        if (r[static_cast<size_t>(lag)] > r[static_cast<size_t>(best)]) best = lag;
    const double a0 = r[static_cast<size_t>(best - 1)], a1 = r[static_cast<size_t>(best)],
                 a2 = r[static_cast<size_t>(best + 1)];
    return best + 0.5 * (a0 - a2) / (a0 - 2.0 * a1 + a2);
}

// The energy of frames [start, start + count) (Hann window) at each DFT bin, bin i at
// i x 44100 / count Hz, from 1 to count / 2 - 1.
std::vector<double> spectrum(const std::vector<float>& x, size_t start, size_t count) {
    std::vector<double> e(count / 2, 0.0);
    for (size_t bin = 1; bin < count / 2; ++bin)
        e[bin] = std::norm(component(x, start, count, kRate * static_cast<double>(bin) / static_cast<double>(count)));
    return e;
}

// Share of a spectrum's energy in the band [lo, hi) Hz.
double band_share(const std::vector<double>& e, double lo, double hi) {
    const size_t count = 2 * e.size();
    double band = 0.0, all = 0.0;
    for (size_t bin = 1; bin < e.size(); ++bin) {
        const double hz = kRate * static_cast<double>(bin) / static_cast<double>(count);
        all += e[bin];
        if (hz >= lo && hz < hi) band += e[bin];
    }
    return band / all;
}

bool silent(const std::vector<float>& x, size_t from, size_t to) {
    return std::all_of(x.begin() + static_cast<std::ptrdiff_t>(from),
                       x.begin() + static_cast<std::ptrdiff_t>(to),
                       [](float v) { return v == 0.0f; });
}

// ---------------------------------------------------------------------------------------
// Closed forms

// Level 0..65535 as 0.0..1.0.
double level(int v) {
    return v * 1.5259021896696422e-05;
}

// A segment from v0 to `target` over `ms` at 44,100 Hz with steepness `curve`, as the last
// segment of an envelope: after t one-sample steps it is A r^t + B with r = curve^(1000/L),
// starting at v0 and reaching the target after L = ms x 44.1 steps, and 0 from then on (the
// envelope has run out).
float last_segment_after(double v0, double target, int ms, double curve, int t) {
    const int length = ms * 44100 / 1000;
    if (t >= length) return 0.0f;
    const double r = std::pow(curve, 1000.0 / length);
    const double q = std::pow(r, length);
    const double a = (v0 - target) / (1.0 - q);
    const double b = target - a * q;
    return static_cast<float>(a * std::pow(r, t) + b);
}

// The first value of a program's noise generator, (26474 + 13075 + 18376 + 31291) mod 65536,
// scaled by 1/32768.
constexpr float kFirstNoise = 23680.0f / 32768.0f;

// The frequency of note byte n: note number k = semitone + 12 x octave - 1 at
// 8.1758 x 2^(k/12) Hz.
double note_hz(int n) {
    const int k = (n & 15) + 12 * (n >> 4) - 1;
    return 8.1758 * std::pow(2.0, k / 12.0);
}

// The frequency a synthesizer oscillator really plays for a nominal frequency: the phase
// step trunc(f x 48740.4453125) per 88,200 Hz frame, of 2^32 per cycle.
double played_hz(double nominal) {
    const double step = std::trunc(nominal * 48740.4453125);
    return step * kOversampledRate / 4294967296.0;
}

// Magnitude at `hz` of the synthesizer's low-pass table entry (cutoff index a, resonance
// index b): the Audio EQ Cookbook low-pass at 88,200 Hz with the table's frequency and
// offset width mappings.
double table_lowpass_gain(int a, int b, double hz) {
    const double cutoff = 380.0 * std::pow(50.0, (a + 1) / 128.0) - 361.0;
    const double d = (cutoff / 19000.0 + 1.9) / 2.9;
    const double x = d * (b + 30) * 0.765625;
    const double q = std::pow(x / 127.0, 4) * 160.0 + 0.1;
    const double w = 2.0 * kPi * cutoff / kOversampledRate;
    const double alpha = std::sin(w) / q;
    const double cs = std::cos(w);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * hz / kOversampledRate);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = (1.0 - cs) / 2.0 + (1.0 - cs) * z1 + (1.0 - cs) / 2.0 * z2;
    const std::complex<double> den = (1.0 + alpha) - 2.0 * cs * z1 + (1.0 - alpha) * z2;
    return std::abs(num / den);
}

// Magnitude at `hz` of the synthesizer's halfband decimator at 88,200 Hz:
// 0.5 (A(z) + z^-1 B(z)), each branch two allpass sections (c + z^-2) / (1 + c z^-2).
double halfband_gain(double hz) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * hz / kOversampledRate);
    const std::complex<double> z2 = z1 * z1;
    auto section = [&](double c) { return (c + z2) / (1.0 + c * z2); };
    const std::complex<double> a = section(0.12073212116956711) * section(0.6632020473480225);
    const std::complex<double> b = section(0.3903621733188629) * section(0.8907868266105652);
    return std::abs(0.5 * (a + z1 * b));
}

// ---------------------------------------------------------------------------------------
// samplegen: the drum kit

class DrumKit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stems_ = new std::map<std::string, Stereo>(render_stems("samplegen_kit.yaml"));
    }
    static void TearDownTestSuite() {
        delete stems_;
        stems_ = nullptr;
    }
    static const Stereo& stem(const std::string& name) { return stems_->at(name); }
    static std::map<std::string, Stereo>* stems_;
};
std::map<std::string, Stereo>* DrumKit::stems_ = nullptr;

TEST_F(DrumKit, KickIsASweptSineUnderItsDecay) {
    // slot 0 = sin(p) x decay: p starts at 0 and grows by f(e) x 2 pi / 44100 after each
    // sample, f(e) = 50 + e x 110 Hz, e the sweep envelope after k + 1 steps (1 to 0 in
    // 60 ms); the decay goes from 1 to 0 in 250 ms. Volume 100 plays it at 25,600.
    constexpr int kLength = 11025;
    std::vector<float> hit(kLength);
    double p = 0.0;
    for (int k = 0; k < kLength; ++k) {
        const float sine = static_cast<float>(std::sin(p));
        const float e = last_segment_after(level(65535), 0.0, 60, 0.99, k + 1);
        p += (50.0 + e * 110.0) * 0.00014247585732426305;
        const float decay = last_segment_after(level(65535), 0.0, 250, 0.995, k + 1);
        hit[static_cast<size_t>(k)] = 25600.0f * (decay * sine);
    }
    const Stereo& kick = stem("kick");
    ASSERT_EQ(kick.frames(), 20u * kTick / 128 * 128);
    // Hits on ticks 0, 8 and 10; each starts the sample again.
    const std::vector<size_t> onsets = {0, 8 * kTick, 10 * kTick, kick.frames()};
    for (size_t h = 0; h + 1 < onsets.size(); ++h) {
        for (size_t f = onsets[h]; f < onsets[h + 1]; ++f) {
            const size_t k = f - onsets[h];
            const float want = k < kLength ? hit[k] : 0.0f;
            ASSERT_NEAR(kick.left[f], want, 0.02) << "frame " << f;
            ASSERT_EQ(kick.right[f], kick.left[f]) << "frame " << f;
        }
    }
    // Once the sweep is over the kick is a 50 Hz sine: zero crossings 441 frames apart.
    std::vector<double> crossings;
    for (size_t f = 4410; f < 10584; ++f)
        if ((kick.left[f - 1] < 0.0f) != (kick.left[f] < 0.0f)) {
            const double a = kick.left[f - 1], b = kick.left[f];
            crossings.push_back(static_cast<double>(f - 1) + a / (a - b));
        }
    ASSERT_GE(crossings.size(), 12u);
    for (size_t i = 1; i < crossings.size(); ++i)
        EXPECT_NEAR(crossings[i] - crossings[i - 1], 441.0, 0.05);
}

TEST_F(DrumKit, SnareIsNoiseOverATonalBody) {
    const Stereo& snare = stem("snare");
    constexpr int kLength = 7938;  // 180 ms
    // The first sample: the program's first noise value under the 180 ms decay after one
    // step (the body's sine starts at 0), at volume 90.
    const float first =
        23040.0f * (last_segment_after(level(65535), 0.0, 180, 0.995, 1) * kFirstNoise);
    size_t previous_end = 0;
    for (const size_t onset : {4u * kTick, 12u * kTick}) {
        SCOPED_TRACE(onset);
        EXPECT_TRUE(silent(snare.left, previous_end, onset));
        EXPECT_FLOAT_EQ(snare.left[onset], first);
        // The sample lasts 7,938 frames, the last of them at the end of the decay (0).
        EXPECT_TRUE(silent(snare.left, onset + kLength - 1, onset + kLength + 1000));
        EXPECT_NE(snare.left[onset + kLength - 100], 0.0f);
        previous_end = onset + kLength;

        // Over the first 1024 frames, a 180 Hz body well above the noise floor around 3 kHz
        // (the mean magnitude there); over 2048 frames, noise across the band: white noise
        // puts 36/44 of its energy above 4 kHz.
        const double body = std::abs(component(snare.left, onset, 1024, 180.0));
        double floor = 0.0;
        for (int i = 0; i < 32; ++i)
            floor += std::abs(component(snare.left, onset, 1024, 2000.0 + 62.5 * i)) / 32;
        EXPECT_GT(body, 5.0 * floor);
        EXPECT_GT(band_share(spectrum(snare.left, onset, 2048), 4000.0, kRate / 2), 0.5);
    }
}

TEST_F(DrumKit, HatIsHighPassedNoiseAndItsOffBeatsStartOnTheirBlock) {
    const Stereo& hat = stem("hat");
    constexpr int kLength = 3087;  // 70 ms
    // The first sample of the slot: y = b0 x, with x the first noise value under the decay
    // after one step and b0 the high-pass's first coefficient at 7 kHz and width
    // r = 0.3006^4 x 160 + 0.1 (the held resonance envelope).
    const double e = static_cast<float>(level(19700));
    const float r = static_cast<float>(e * e * e * e * 160.0 + 0.100000001490116);
    const float w = static_cast<float>(7000.0 * 0.00014247586659621447);
    const float s = static_cast<float>(std::sin(w)), c = static_cast<float>(std::cos(w));
    const float alpha = s / r;
    const float b0 = static_cast<float>((1.0 + c) / 2.0 * static_cast<float>(1.0 / (1.0 + alpha)));
    const double x0 = last_segment_after(level(65535), 0.0, 70, 0.99, 1) * kFirstNoise;
    const double first = b0 * x0;

    // Track 0 (volume 60) on ticks 0, 4, 8, 12. Track 1 (volume 40) on ticks 2, 6, 10, 14
    // with delay 40: a countdown of (40 x 5512) >> 7 = 1722 frames, which fires at the start
    // of the process call in which it drops below zero: the call holding the 1722nd frame
    // after the tick, which starts at a multiple of 128 (no tick lies in between).
    struct Hit {
        size_t onset;
        double gain;
    };
    std::vector<Hit> hits;
    for (int t = 0; t < 16; t += 4) {
        hits.push_back({static_cast<size_t>(t) * kTick, 60 * 256.0});
        const size_t tick = static_cast<size_t>(t + 2) * kTick;
        hits.push_back({std::max(tick, (tick + 1722) / 128 * 128), 40 * 256.0});
    }
    size_t previous_end = 0;
    for (const Hit& h : hits) {
        SCOPED_TRACE(h.onset);
        EXPECT_TRUE(silent(hat.left, previous_end, h.onset));
        EXPECT_NEAR(hat.left[h.onset], h.gain * first, 1e-4 * h.gain);
        // The slot ends after 3,087 samples, while the filter still rings.
        EXPECT_NE(hat.left[h.onset + kLength - 1], 0.0f);
        EXPECT_TRUE(silent(hat.left, h.onset + kLength, h.onset + kLength + 100));
        previous_end = h.onset + kLength;
        // A second-order high-pass at 7 kHz keeps almost nothing of the noise below 2 kHz
        // (about (2/7)^4 / 5 of that band's share) and most of it above 5 kHz.
        const std::vector<double> hat_spectrum = spectrum(hat.left, h.onset, 2048);
        EXPECT_LT(band_share(hat_spectrum, 0.0, 2000.0), 0.005);
        EXPECT_GT(band_share(hat_spectrum, 5000.0, kRate / 2), 0.85);
    }
}

// ---------------------------------------------------------------------------------------
// fungus: pad, bass and lead

TEST(FungusPad, UnisonCopiesSitAtTheirDetuneAndPlace) {
    const std::map<std::string, Stereo> stems = render_stems("fungus_pad.yaml");
    ASSERT_EQ(stems.count("pad"), 1u);
    const Stereo& pad = stems.at("pad");
    // Five copies, detune 40: copy j (u = j - 2) plays at the note's frequency times
    // 2^(1/756)^(u x 40 / 2.5) and sits at F = u x 0.25 / 0.75 (unison_spread 96 is 0.25), so
    // its left and right weights are (1 - F)/2 and (1 + F)/2. Measured on the held chord,
    // from 0.9 s (swell and filter done) for 1.9 s.
    const size_t start = 39690, count = 85000;
    ASSERT_LT(start + count, static_cast<size_t>(23 * kTick));
    for (const int note : {0x4A, 0x52, 0x55}) {  // A-4, C#5, E-5
        for (int u = -2; u <= 2; ++u) {
            SCOPED_TRACE(testing::Message() << "note " << note << " copy " << u);
            const double want = played_hz(note_hz(note) * std::pow(1.0009172817958016, 16.0 * u));
            const double f = peak_frequency(pad.left, start, count, want - 0.4, want + 0.4, 0.05);
            const double fr = peak_frequency(pad.right, start, count, want - 0.4, want + 0.4, 0.05);
            EXPECT_NEAR(f, want, want * 5e-5);
            EXPECT_NEAR(fr, want, want * 5e-5);
            const double left = std::abs(component(pad.left, start, count, want));
            const double right = std::abs(component(pad.right, start, count, want));
            const double place = u / 3.0;
            EXPECT_NEAR(left / right, (1.0 - place) / (1.0 + place),
                        0.01 * (1.0 - place) / (1.0 + place));
        }
    }
}

TEST(FungusBass, PitchAndTheFilterItsEnvelopeFallsBackTo) {
    const std::map<std::string, Stereo> stems = render_stems("fungus_bass.yaml");
    ASSERT_EQ(stems.count("bass"), 1u);
    const std::vector<float>& bass = stems.at("bass").left;
    EXPECT_EQ(stems.at("bass").right, bass);  // one copy at the centre

    // C-3, note number 36: 8.1758 x 2^3 = 65.41 Hz (played a little sharp, by the phase step).
    const size_t start = 24255, count = 18963;  // 0.55 s to 0.98 s: envelopes settled
    const double nominal = note_hz(0x31);
    const double f = peak_frequency(bass, start, count, nominal - 1.0, nominal + 1.0, 0.01);
    EXPECT_NEAR(f, nominal, nominal * 0.003);
    EXPECT_NEAR(f, played_hz(nominal), played_hz(nominal) * 1e-4);

    // Once the filter envelope has run out, filter A sits at its cutoff byte 30 (index 29
    // or 30, as the slid value lands) with resonance byte 60: the saw's harmonics, 1/h of
    // the first, follow the low-pass and halfband responses.
    const int b = static_cast<int>(static_cast<float>(60 * 0.007874015718698502) * 127.0);
    const double a1 = std::abs(component(bass, start, count, f));
    for (int h = 2; h <= 14; ++h) {
        SCOPED_TRACE(h);
        const double measured = std::abs(component(bass, start, count, h * f)) / a1;
        double lo = 1e9, hi = 0.0;
        for (const int a : {29, 30}) {
            const double want = (1.0 / h) * table_lowpass_gain(a, b, h * f) /
                                table_lowpass_gain(a, b, f) * halfband_gain(h * f) /
                                halfband_gain(f);
            lo = std::min(lo, want);
            hi = std::max(hi, want);
        }
        EXPECT_GT(measured, lo * 0.99);
        EXPECT_LT(measured, hi * 1.01);
    }

    // The pluck: over the note's first 45 ms the filter envelope stays above 0.54, so the
    // cutoff stays at step 89 (about 5.6 kHz) or higher, and the 20th harmonic comes through
    // against the second (the first lies too close to the sub-octave for a 40 ms window) as
    // those steps let it, several times stronger than once the filter has closed.
    const size_t early = 220, early_count = 1764;
    const double bright = std::abs(component(bass, early, early_count, 20 * f)) /
                          std::abs(component(bass, early, early_count, 2 * f));
    double open_lo = 1e9, open_hi = 0.0;
    for (int a = 89; a <= 127; ++a) {
        const double g = 0.1 * table_lowpass_gain(a, b, 20 * f) / table_lowpass_gain(a, b, 2 * f) *
                         halfband_gain(20 * f) / halfband_gain(2 * f);
        open_lo = std::min(open_lo, g);
        open_hi = std::max(open_hi, g);
    }
    EXPECT_GT(bright, 0.95 * open_lo);
    EXPECT_LT(bright, 1.05 * open_hi);
    EXPECT_GT(bright, 3.0 * std::abs(component(bass, start, count, 20 * f)) /
                          std::abs(component(bass, start, count, 2 * f)));
}

TEST(FungusLead, GlidesAnOctaveIn100MsThenVibrato) {
    const std::map<std::string, Stereo> stems = render_stems("fungus_lead.yaml");
    ASSERT_EQ(stems.count("lead"), 1u);
    const std::vector<float>& lead = stems.at("lead").left;
    const double low = played_hz(note_hz(0x5A));   // A-5, 440 Hz
    const double high = played_hz(note_hz(0x6A));  // A-6, 880 Hz
    auto hz_at = [&](size_t frame, double guess) {
        return kRate / period_at(lead, frame, kRate / guess);
    };

    // The held first note.
    for (size_t frame = 4410; frame < 4 * kTick - 400; frame += 1500)
        EXPECT_NEAR(hz_at(frame, low), low, low * 0.002) << frame;
    // A-6 at tick 4 glides up without a new attack: 20 x 440 oversampled frames per
    // octave, so 440 x 2^(d / 4400) Hz d frames after the tick.
    const size_t glide = 4 * kTick;
    for (const size_t d : {800u, 1600u, 2200u, 3000u, 3600u}) {
        const double want = low * std::pow(2.0, static_cast<double>(d) / 4400.0);
        EXPECT_NEAR(hz_at(glide + d, want), want, want * 0.01) << d;
    }
    for (size_t frame = glide + 5000; frame < 8 * kTick - 400; frame += 1500)
        EXPECT_NEAR(hz_at(frame, high), high, high * 0.002) << frame;

    // From tick 8 both LFOs (rate 41: an increment of trunc(20 x (84/129)^3 x 48740.4453125)
    // per oversampled frame), restarted at phase 0, bend both oscillators by
    // 2^((sine >> 7) / 16384), sine the LFO's table value trunc(32767 sin(phase)). The
    // value holds for each chunk of 64 oversampled frames and is taken after the chunk's
    // advance.
    const double increment =
        std::trunc(20.0 * std::pow(84 * 0.007751937955617905, 3) * 48740.4453125);
    auto vibrato = [&](size_t frame) {
        const size_t chunk = (frame - 8 * kTick) / 32;
        const uint32_t phase =
            static_cast<uint32_t>(static_cast<uint64_t>(increment) * 64 * (chunk + 1));
        const double k = 2 * 3.141592654 / 2048;
        const int sine = static_cast<int>(std::sin((phase >> 21) * k) * 32767);
        return std::pow(2.0, (sine >> 7) / 16384.0);
    };
    double top = 0.0, bottom = 1e9;
    for (size_t frame = 8 * kTick + 200; frame < 14 * kTick - 400; frame += 150) {
        const double want = high * vibrato(frame);
        const double got = hz_at(frame, want);
        EXPECT_NEAR(got, want, want * 0.0025) << frame;
        top = std::max(top, got);
        bottom = std::min(bottom, got);
    }
    // Its depth: 2^(255/16384) up, 2^(-256/16384) down, about 18 cents.
    EXPECT_NEAR(top / high, std::pow(2.0, 255 / 16384.0), 0.001);
    EXPECT_NEAR(bottom / high, std::pow(2.0, -256 / 16384.0), 0.001);
}

// ---------------------------------------------------------------------------------------
// fungus: every voice retires

// Records, after every process call of one machine, whether it reported sound, and when
// each voice of a synthesizer went idle.
class RetireObserver final : public PieceObserver {
  public:
    RetireObserver(const Song& song, int slot, FungusMachine& synth)
        : song_(song), slot_(slot), synth_(synth) {}

    void machine_output(int slot_index, const float* buffer, int frames) override {
        if (slot_index != slot_) return;
        const double cycles = song_.slots[static_cast<size_t>(slot_)].cycles;
        const bool any = synth_.any_voice_active();
        (any ? busy_cycles : idle_cycles) += cycles - last_cycles_;
        (any ? busy_frames : idle_frames) += static_cast<uint64_t>(frames);
        last_cycles_ = cycles;
        position += static_cast<uint64_t>(frames);
        for (int v = 0; v < 4; ++v)
            if (synth_.voice(v).active)
                retired[v] = 0;
            else if (retired[v] == 0)
                retired[v] = position;
        if (buffer != nullptr) last_sound = position;
        if (!any && buffer != nullptr) sound_while_idle = true;
    }

    uint64_t position = 0;
    uint64_t retired[4] = {0, 0, 0, 0};  // end frame of the call after which it was idle
    uint64_t last_sound = 0;             // end frame of the last call that reported sound
    bool sound_while_idle = false;
    double busy_cycles = 0, idle_cycles = 0;
    uint64_t busy_frames = 0, idle_frames = 0;

  private:
    const Song& song_;
    int slot_;
    FungusMachine& synth_;
    double last_cycles_ = 0;
};

TEST(FungusRetire, EveryVoiceRetiresAndTheMachineFallsSilent) {
    const std::string path = song_path("fungus_retire.yaml");
    Diagnostics d(path);
    const std::unique_ptr<Song> song = decode_song(compile_song(test::read_text(path), d));
    ASSERT_NE(song, nullptr);
    create_machines(*song);
    auto* synth = dynamic_cast<FungusMachine*>(song->slots[1].machine.get());
    ASSERT_NE(synth, nullptr);
    RetireObserver watch(*song, 1, *synth);
    song->observer = &watch;
    render_offline(*song, [](const int16_t*, int) {});

    // Voice i is released on tick 2 + 2i; its 200 ms release (17,640 oversampled frames)
    // runs out inside the chunk that holds output frame tick + 8,800 .. 8,831, and the
    // voice retires there, since its level is already below 0.001 at that chunk's start.
    for (int v = 0; v < 4; ++v) {
        SCOPED_TRACE(v);
        const uint64_t release = static_cast<uint64_t>(2 + 2 * v) * kTick;
        EXPECT_GT(watch.retired[v], release + 8800);
        EXPECT_LE(watch.retired[v], release + 8832 + 128);
        EXPECT_TRUE(synth->voice(v).filters.tail_done_a);
        EXPECT_TRUE(synth->voice(v).filters.tail_done_b);
    }
    // After the last voice: not one call reports sound, and the machine has no active voice
    // (each call then only moves the LFOs and the cutoff slides).
    EXPECT_FALSE(synth->any_voice_active());
    EXPECT_FALSE(watch.sound_while_idle);
    EXPECT_LE(watch.last_sound, watch.retired[3]);
    EXPECT_GT(watch.idle_frames, 40000u);
    std::cout << "fungus_retire.yaml: synth " << watch.busy_cycles / static_cast<double>(watch.busy_frames)
              << " cycles per frame while voices are active, "
              << watch.idle_cycles / static_cast<double>(watch.idle_frames) << " once all have retired\n";
}

TEST(FungusRetire, StemShowsEachVoiceFadingToSilence) {
    const std::map<std::string, Stereo> stems = render_stems("fungus_retire.yaml");
    ASSERT_EQ(stems.count("synth"), 1u);
    const Stereo& synth = stems.at("synth");
    // Each voice's triangle, at its own pitch, is there before its release and gone 50 ms
    // after its release has run out (over 8192 frames, 60 dB down); then the stem is
    // silence to the end.
    const int notes[4] = {0x4A, 0x51, 0x55, 0x5A};  // A-4, C-5, E-5, A-5
    for (int v = 0; v < 4; ++v) {
        SCOPED_TRACE(v);
        const size_t release = static_cast<size_t>(2 + 2 * v) * kTick;
        const double hz = played_hz(note_hz(notes[v]));
        const double held = std::abs(component(synth.left, release - 8192, 8192, hz));
        const double gone = std::abs(component(synth.left, release + 8820 + 2205, 8192, hz));
        EXPECT_GT(held, 1000.0);
        EXPECT_LT(gone, held * 1e-3);  // what remains is the other voices' leakage
    }
    const size_t end = static_cast<size_t>(8 * kTick) + 8820 + 2205;
    EXPECT_TRUE(silent(synth.left, end, synth.frames()));
    EXPECT_TRUE(silent(synth.right, end, synth.frames()));
}

// ---------------------------------------------------------------------------------------
// The machine reference of docs/song-format.md

std::string section(const std::string& doc, const std::string& heading) {
    const size_t start = doc.find("\n### " + heading + "\n");
    if (start == std::string::npos) return {};
    const size_t end = doc.find("\n##", start + 5);
    return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The section's YAML examples, each with the fixture song named by a
// `<!-- fixture: NAME -->` line just before it (empty when there is none).
std::vector<std::pair<std::string, std::string>> examples(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string open = "```yaml\n";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        const size_t body = at + open.size();
        const size_t end = text.find("```", body);
        std::string fixture;
        const size_t line = text.rfind("<!-- fixture: ", at);
        const size_t previous = text.rfind("```", at - 1);
        if (line != std::string::npos && (previous == std::string::npos || line > previous) &&
            text.find('\n', line) + 1 == at) {
            const size_t name = line + 14;
            fixture = text.substr(name, text.find(" -->", name) - name);
        }
        out.emplace_back(text.substr(body, end - body), fixture);
        at = end + 3;
    }
    return out;
}

TEST(InstrumentDocs, ExamplesCompileAndMatchTheirFixtures) {
    const std::string doc = test::read_text(std::string(SONGS_DIR) + "/../../docs/song-format.md");
    for (const std::string heading : {"fungus", "samplegen"}) {
        SCOPED_TRACE(heading);
        const std::string text = section(doc, heading);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find("<!-- machines:"), std::string::npos) << "placeholder left";
        const auto found = examples(text);
        EXPECT_GE(found.size(), heading == "fungus" ? 3u : 1u);
        for (const auto& [yaml, fixture] : found) {
            SCOPED_TRACE(yaml.substr(0, yaml.find('\n')));
            Diagnostics dd("song-format.md");
            SongSource example;
            EXPECT_FALSE(compile_song(yaml, dd, &example).empty());
            for (const Diagnostic& x : dd.all()) ADD_FAILURE() << dd.format(x);
            // The example is the fixture song itself, comments aside.
            if (fixture.empty()) continue;
            Diagnostics df(fixture);
            const std::vector<uint8_t> fixed =
                compile_song(test::read_text(song_path(fixture)), df);
            EXPECT_FALSE(fixed.empty());
            EXPECT_EQ(compile_song(yaml, dd), fixed) << fixture;
        }
    }
}

}  // namespace
}  // namespace halvenmoor::songtool
