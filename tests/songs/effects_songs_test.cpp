// Fixture songs for the equaliser, filter, reverb, dynamics and distortion machines, rendered
// by songtool with stems and checked against closed forms; and the machine reference of
// docs/song-format.md for these machines, whose examples must compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "player/machine_types.h"
#include "tests/tools/songtool/test_files.h"
#include "tools/songtool/diagnostics.h"
#include "tools/songtool/song_reader.h"
#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSampleRate = 44100.0;
// samplegen's phase step per Hz: sample n of a steady sine of f Hz is sin(n x f x this).
constexpr double kSinePhasePerHz = 0.00014247585732426305;
// 130 bpm at 3 ticks per beat: 2,646,000 / 390 frames a tick, 53 whole blocks.
constexpr int kTickFrames = 6784;

// A stem: one machine's output, interleaved stereo.
using Stem = std::vector<float>;

double to_db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// Renders a fixture song with `songtool render --stems` and reads every stem by machine name.
std::map<std::string, Stem> render_stems(const std::string& song) {
    auto stems = test::render_stems(std::string(SONGS_DIR) + "/" + song);
    EXPECT_FALSE(stems.empty()) << song << " does not render";
    return stems;
}

// The first float where two stems differ, or -1.
long first_difference(const Stem& a, const Stem& b, size_t begin = 0, size_t end = SIZE_MAX) {
    end = std::min({end, a.size(), b.size()});
    if (a.size() != b.size()) return 0;
    for (size_t i = begin; i < end; ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    return -1;
}

// Least-squares fit of steady tones of known frequencies to one channel over
// frames [start, start + count): x[n] = sum of Re(C_k e^(j w_k n)), with n counted from the
// song's first frame. Returns the phasors C_k.
std::vector<std::complex<double>> fit_tones(const Stem& stem, int channel, int start, int count,
                                            const std::vector<double>& hz) {
    const size_t m = 2 * hz.size();
    std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0.0));
    std::vector<double> basis(m);
    for (int n = start; n < start + count; ++n) {
        for (size_t k = 0; k < hz.size(); ++k) {
            const double phase = kSinePhasePerHz * hz[k] * n;
            basis[2 * k] = std::cos(phase);
            basis[2 * k + 1] = std::sin(phase);
        }
        const double x = stem[2 * static_cast<size_t>(n) + channel];
        for (size_t i = 0; i < m; ++i) {
            for (size_t j = 0; j < m; ++j) a[i][j] += basis[i] * basis[j];
            a[i][m] += basis[i] * x;
        }
    }
    // Gaussian elimination with partial pivoting.
    for (size_t c = 0; c < m; ++c) {
        size_t p = c;
        for (size_t r = c + 1; r < m; ++r) {
            if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
        }
        std::swap(a[c], a[p]);
        for (size_t r = 0; r < m; ++r) {
            if (r == c) continue;
            const double f = a[r][c] / a[c][c];
            for (size_t j = c; j <= m; ++j) a[r][j] -= f * a[c][j];
        }
    }
    std::vector<std::complex<double>> phasors;
    for (size_t k = 0; k < hz.size(); ++k) {
        const double cos_part = a[2 * k][m] / a[2 * k][2 * k];
        const double sin_part = a[2 * k + 1][m] / a[2 * k + 1][2 * k + 1];
        phasors.emplace_back(cos_part, -sin_part);
    }
    return phasors;
}

// The measured transfer of each tone from `in` to `out`, on both channels.
std::vector<std::complex<double>> measure(const Stem& in, const Stem& out, int channel, int start,
                                          int count, const std::vector<double>& hz) {
    const auto x = fit_tones(in, channel, start, count, hz);
    const auto y = fit_tones(out, channel, start, count, hz);
    std::vector<std::complex<double>> h;
    for (size_t k = 0; k < hz.size(); ++k) h.push_back(y[k] / x[k]);
    return h;
}

// ---------------------------------------------------------------------------------------
// Settings that a song leaves out.

TEST(EffectSongs, LeftOutSettingsPassTheInputUnchanged) {
    const auto stems = render_stems("effects_defaults.yaml");
    ASSERT_EQ(stems.size(), 8u);
    const Stem& in = stems.at("tone");
    ASSERT_EQ(in.size(), 2u * 3 * kTickFrames);
    // The tone sounds for two ticks, then stops.
    ASSERT_NE(in[2 * 100], 0.0f);
    // pfilter and sreverb by their creation defaults, which songtool writes for the fields
    // that their params leave out; the others start neutral by themselves.
    for (const char* name : {"eq", "filter", "reverb", "comp", "comp2", "dist"}) {
        EXPECT_EQ(first_difference(stems.at(name), in), -1) << name << " changed its input";
    }

    // The limiter delays by 63 frames; when its input stops, the frames still waiting stay in
    // its ring.
    const Stem& limit = stems.at("limit");
    for (int f = 0; f < 2 * kTickFrames; ++f) {
        for (int c = 0; c < 2; ++c) {
            const float expected = f < 63 ? 0.0f : in[2 * (f - 63) + c];
            ASSERT_EQ(limit[2 * f + c], expected) << "frame " << f;
        }
    }
    for (int i = 2 * 2 * kTickFrames; i < static_cast<int>(limit.size()); ++i) {
        ASSERT_EQ(limit[i], 0.0f);
    }
}

// ---------------------------------------------------------------------------------------
// parameq: a low shelf, a peak and a high shelf in series.

// Band settings as the song gives them, in the machine's units.
struct Band {
    int type;  // 0 low shelf, 1 peak, 2 high shelf
    double hz, gain, q;
};

Band band_from_words(int type, int frequency, int gain, int q) {
    return {type, 20.0 * std::pow(1000.0, frequency / 65534.0),
            std::pow(10.0, (gain - 360) / 200.0), std::pow(16.0, (q - 512) / 512.0)};
}

// The band's magnitude at `hz`: its analog prototype H(s) at s = j tan(w/2) / tan(w0/2),
// the frequency that the bilinear transform with K = 1/tan(w0/2) maps w to.
double band_magnitude(const Band& b, double hz) {
    const double omega = std::tan(kPi * hz / kSampleRate) / std::tan(kPi * b.hz / kSampleRate);
    const std::complex<double> s(0.0, omega);
    const double g = b.gain, q = b.q, root = std::sqrt(g);
    std::complex<double> h;
    switch (b.type) {
        case 0:  // low shelf: G at DC, 1 at high frequencies
            h = (s * s + s * (root / q) + g) / (s * s + s / q + 1.0);
            break;
        case 1:  // the cookbook's peaking equaliser: A = sqrt(G) at the centre
            h = (s * s + s * (root / q) + 1.0) / (s * s + s / (root * q) + 1.0);
            break;
        default:  // high shelf: 1 at DC, G at high frequencies
            h = (g * q * s * s + root * s + q) / (q * s * s + s + q);
            break;
    }
    return std::abs(h);
}

TEST(EffectSongs, ParameqBandsFollowTheirAnalyticResponses) {
    const auto stems = render_stems("parameq_bands.yaml");
    ASSERT_FALSE(stems.empty());
    const std::vector<double> hz = {60, 400, 1500, 5000, 14000};
    const Band bands[] = {band_from_words(0, 15000, 450, 512), band_from_words(1, 40000, 300, 650),
                          band_from_words(2, 55000, 400, 400)};
    double worst = 0.0;
    for (int c = 0; c < 2; ++c) {
        // The tones play for the whole song; the first tick lets the bands settle.
        const auto h =
            measure(stems.at("tones"), stems.at("eq"), c, kTickFrames, 2 * kTickFrames, hz);
        for (size_t k = 0; k < hz.size(); ++k) {
            double expected = 1.0;
            for (const Band& b : bands) expected *= band_magnitude(b, hz[k]);
            const double error = std::abs(to_db(std::abs(h[k])) - to_db(expected));
            worst = std::max(worst, error);
            EXPECT_LT(error, 0.01) << hz[k] << " Hz: " << to_db(std::abs(h[k])) << " dB, expected "
                                   << to_db(expected) << " dB";
        }
    }
    std::cout << "parameq_bands.yaml: largest error " << worst << " dB\n";
}

// ---------------------------------------------------------------------------------------
// pfilter: high-pass stages and allpass stages.

// x = tan(wc/2) / tan(w/2): the prototype low-pass frequency that the prewarped bilinear
// transform and the low-pass to high-pass transformation map w to, for a cutoff wc.
double highpass_prototype_frequency(double cutoff_hz, double hz) {
    return std::tan(kPi * cutoff_hz / kSampleRate) / std::tan(kPi * hz / kSampleRate);
}

// One second-order allpass section with poles at r e^(+-j theta), at w: the numerator's
// zeros are the poles mirrored to 1/r e^(+-j theta).
std::complex<double> allpass_response(double theta, double r, double hz) {
    const std::complex<double> zinv = std::polar(1.0, -2.0 * kPi * hz / kSampleRate);
    const std::complex<double> p = std::polar(r, theta);
    return (zinv - p) * (zinv - std::conj(p)) / ((1.0 - p * zinv) * (1.0 - std::conj(p) * zinv));
}

double wrapped(double phase) {
    return std::remainder(phase, 2.0 * kPi);
}

TEST(EffectSongs, PfilterStagesFollowTheirAnalyticResponses) {
    const auto stems = render_stems("pfilter_lowcut.yaml");
    ASSERT_FALSE(stems.empty());
    const std::vector<double> hz = {50, 100, 200, 1000, 5000};
    const Stem& in = stems.at("tones");

    // hp_cutoff is v/256 Hz: 25600 is 100 Hz and 38400 is 150 Hz. hp_ripple 32 is 1.5 dB.
    const double eps2 = std::pow(10.0, 32 * 0.046875 / 10.0) - 1.0;
    // ap_frequency 0.001360544217687075 x (200/3)^(v/32768) rad per sample; ap_radius
    // v x 0.0062109375 + 0.2.
    const double theta = 0.001360544217687075 * std::pow(200.0 / 3.0, 40000 / 32768.0);
    const double radius = 120 * 0.0062109375 + 0.2;

    double worst_db = 0.0, worst_phase = 0.0;
    for (int c = 0; c < 2; ++c) {
        const auto butterworth =
            measure(in, stems.at("butterworth"), c, kTickFrames, 2 * kTickFrames, hz);
        const auto chebyshev =
            measure(in, stems.at("chebyshev"), c, kTickFrames, 2 * kTickFrames, hz);
        const auto phaser = measure(in, stems.at("phaser"), c, kTickFrames, 2 * kTickFrames, hz);
        for (size_t k = 0; k < hz.size(); ++k) {
            SCOPED_TRACE(testing::Message() << hz[k] << " Hz, channel " << c);
            // Order-4 Butterworth: |H|^2 = 1 / (1 + x^8), -3 dB at the cutoff.
            const double xb = highpass_prototype_frequency(100.0, hz[k]);
            const double b_expected = 1.0 / std::sqrt(1.0 + std::pow(xb, 8));
            // Order-3 Chebyshev type I: |H|^2 = 1 / (1 + eps^2 T3(x)^2); the allpass stage
            // in front of it keeps the magnitude.
            const double xc = highpass_prototype_frequency(150.0, hz[k]);
            const double t3 = 4 * xc * xc * xc - 3 * xc;
            const double c_expected = 1.0 / std::sqrt(1.0 + eps2 * t3 * t3);
            const double errors[] = {to_db(std::abs(butterworth[k])) - to_db(b_expected),
                                     to_db(std::abs(chebyshev[k])) - to_db(c_expected),
                                     to_db(std::abs(phaser[k]))};
            for (double e : errors) {
                worst_db = std::max(worst_db, std::abs(e));
                EXPECT_LT(std::abs(e), 0.01);
            }
            // Three allpass sections: unit magnitude, three times one section's phase.
            const double phase_error = wrapped(
                std::arg(phaser[k]) - 3.0 * std::arg(allpass_response(theta, radius, hz[k])));
            worst_phase = std::max(worst_phase, std::abs(phase_error));
            EXPECT_LT(std::abs(phase_error), 1e-3);
        }
        if (c == 0) {
            EXPECT_NEAR(to_db(std::abs(butterworth[1])), -3.0103, 0.01);  // 100 Hz
        }
    }
    std::cout << "pfilter_lowcut.yaml: largest errors " << worst_db << " dB, " << worst_phase
              << " rad\n";
}

// ---------------------------------------------------------------------------------------
// sreverb

TEST(EffectSongs, SreverbImpulseAndTail) {
    const auto stems = render_stems("sreverb_impulse.yaml");
    ASSERT_FALSE(stems.empty());
    const Stem& click = stems.at("click");
    // The click: one noise sample, the first value of the sequence (23680), at volume 128.
    ASSERT_EQ(click[0], 23680.0f);
    ASSERT_EQ(click[1], 23680.0f);
    ASSERT_EQ(std::count(click.begin(), click.end(), 0.0f), static_cast<long>(click.size()) - 2);

    // wet 128 is 3, width 128 is 1: the own channel at 3, the other at 0, no dry signal. The
    // mono input (L + R) x 0.015 comes back out of the first comb of each channel after its
    // length and passes the four still empty allpasses negated four times.
    const Stem& wet = stems.at("wet");
    const float x = static_cast<float>((23680.0 + 23680.0) * 0.014999999664723873);
    const float first = static_cast<float>(3.0 * x);
    for (int f = 0; f < 1116; ++f) ASSERT_EQ(wet[2 * f], 0.0f) << "left frame " << f;
    for (int f = 0; f < 1139; ++f) ASSERT_EQ(wet[2 * f + 1], 0.0f) << "right frame " << f;
    EXPECT_FLOAT_EQ(wet[2 * 1116], first);
    EXPECT_FLOAT_EQ(wet[2 * 1139 + 1], first);

    // Room byte 1: a tail of 29,576 frames after the last block with input (block 0). Block
    // 232 (frames 29,696 to 29,823) leaves -120 frames and is still rendered; from block 233
    // on the reverb is silent.
    const long last_sound = [&] {
        for (long i = static_cast<long>(wet.size()) - 1; i >= 0; --i) {
            if (wet[i] != 0.0f) return i / 2;
        }
        return -1L;
    }();
    EXPECT_GE(last_sound, 232 * 128);
    EXPECT_LT(last_sound, 233 * 128);

    // wet 0, dry 64 (1.0): the input, unchanged, and silence after it.
    EXPECT_EQ(first_difference(stems.at("dry"), click), -1);
}

// ---------------------------------------------------------------------------------------
// scomp and scompII: the static curve on steady levels.

// The output level y (natural log, relative to the threshold) for an input level L: y = L
// below the knee, y = S L above it, and between L = -K and K the quadratic that joins both
// lines with matching slopes, y = L + (S - 1)(L + K)^2 / (4K).
double static_curve(double level, double slope, double knee) {
    if (level <= -knee) return level;
    if (level >= knee) return slope * level;
    return level + (slope - 1.0) * (level + knee) * (level + knee) / (4.0 * knee);
}

TEST(EffectSongs, CompressorsFollowTheStaticCurveOnSteadyLevels) {
    const auto stems = render_stems("compressor_curves.yaml");
    ASSERT_FALSE(stems.empty());
    const Stem& in = stems.at("level");
    // threshold 104: (104 - 128)/2 dB; ratio 30: 4:1; knee 10: 1.0 (scompII adds 0.001);
    // makeup 6 dB.
    const double threshold = std::pow(10.0, (104 - 128) / 40.0);
    const double slope = 1.0 / (1.0 + 0.1 * 30);
    const double makeup = std::pow(10.0, 6 / 20.0);
    const int volumes[] = {16, 48, 80, 200};
    const char* regions[] = {"below the knee", "inside the knee", "inside the knee",
                             "above the knee"};
    struct Case {
        const char* name;
        double knee;
    } cases[] = {{"comp", 1.0}, {"comp2", 1.001}};
    double worst = 0.0;
    for (const Case& m : cases) {
        const Stem& out = stems.at(m.name);
        for (int step = 0; step < 4; ++step) {
            SCOPED_TRACE(testing::Message() << m.name << ", " << regions[step]);
            // A constant 0.5 at volume v: v/256 of full scale.
            const double v = volumes[step] / 256.0;
            const double level = std::log(v / threshold);
            const double region = level < -m.knee ? 0 : level < m.knee ? 1 : 3;
            ASSERT_EQ(region, step == 0 ? 0 : step == 3 ? 3 : 1);
            const double gain =
                threshold * std::exp(static_curve(level, slope, m.knee)) * makeup / v;
            // The last 1024 frames of the step's tick, where the detector has settled.
            for (int f = (step + 1) * kTickFrames - 1024; f < (step + 1) * kTickFrames; ++f) {
                for (int c = 0; c < 2; ++c) {
                    ASSERT_EQ(in[2 * f + c], static_cast<float>(v * 32768.0));
                    const double error = out[2 * f + c] / (in[2 * f + c] * gain) - 1.0;
                    worst = std::max(worst, std::abs(error));
                    ASSERT_LT(std::abs(error), 1e-5) << "frame " << f;
                }
            }
        }
    }
    std::cout << "compressor_curves.yaml: largest relative gain error " << worst << "\n";
}

// ---------------------------------------------------------------------------------------
// slimit

TEST(EffectSongs, SlimitDelaysScalesAndNeverExceedsItsOutputLevel) {
    const auto stems = render_stems("slimit_noise.yaml");
    ASSERT_FALSE(stems.empty());
    const Stem& in = stems.at("noise");
    const Stem& out = stems.at("limit");
    // 0.375 dB a step, 0 dB at 128: threshold 120 and output level 112.
    const double threshold = std::pow(10.0, (120 - 128) * 0.375 / 20.0);
    const double output_level = std::pow(10.0, (112 - 128) * 0.375 / 20.0);

    // The quiet tick stays below the threshold: the input 63 frames late, times O/T, until
    // the first loud frame (tick 1) lowers the frames waiting before it.
    double quiet_peak = 0.0;
    for (int i = 0; i < 2 * kTickFrames; ++i)
        quiet_peak = std::max<double>(quiet_peak, std::abs(in[i]));
    ASSERT_LT(quiet_peak / 32768.0, threshold);
    for (int f = 0; f < kTickFrames; ++f) {
        for (int c = 0; c < 2; ++c) {
            const double expected =
                f < 63 ? 0.0 : in[2 * (f - 63) + c] * (output_level / threshold);
            ASSERT_NEAR(out[2 * f + c], expected, 1e-6 * std::abs(expected)) << "frame " << f;
        }
    }

    // Loud: every frame is written at a gain of at most O over its own level and only ever
    // lowered while it waits, so nothing exceeds O.
    double loud_peak = 0.0, out_peak = 0.0;
    for (size_t i = 2 * kTickFrames; i < in.size(); ++i)
        loud_peak = std::max<double>(loud_peak, std::abs(in[i]));
    for (float s : out) out_peak = std::max<double>(out_peak, std::abs(s));
    ASSERT_GT(loud_peak / 32768.0, 1.5);
    const double ratio = out_peak / (output_level * 32768.0);
    EXPECT_LE(ratio, 1.0 + 1e-6);
    EXPECT_GT(ratio, 0.999);  // a new peak is played at exactly O
    std::cout << "slimit_noise.yaml: largest output " << ratio << " x the output level\n";
}

// ---------------------------------------------------------------------------------------
// sdist

TEST(EffectSongs, SdistClipsFoldsAndLimitsTheSlew) {
    const auto stems = render_stems("sdist_shapes.yaml");
    ASSERT_FALSE(stems.empty());
    const Stem& sine = stems.at("sine");
    const Stem& hard = stems.at("hard");
    const Stem& fold = stems.at("fold");
    float sine_peak = 0.0f;
    for (size_t i = 0; i < sine.size(); ++i) {
        const double s = sine[i];
        sine_peak = std::max(sine_peak, std::abs(sine[i]));
        // Amount byte 64 clamps to +8000 / -4000, and gain byte 72 doubles.
        const double clamped = std::clamp(s, -4000.0, 8000.0);
        ASSERT_NEAR(hard[i], 2.0 * clamped, 0.01) << "sample " << i;
        // Amount byte 128 mirrors the excess about the level.
        const double folded = s > 8000.0 ? 16000.0 - s : s < -4000.0 ? -8000.0 - s : s;
        ASSERT_NEAR(fold[i], folded, 0.01) << "sample " << i;
    }
    ASSERT_GT(sine_peak, 16000.0f);

    // Slew word 99: 100 per frame from 0 up to the constant 12800, at half gain (byte 56).
    const Stem& level = stems.at("level");
    const Stem& slew = stems.at("slew");
    ASSERT_EQ(level[0], 12800.0f);
    for (int f = 0; f < 2 * kTickFrames; ++f) {
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(slew[2 * f + c],
                      0.5f * std::min(100.0f * static_cast<float>(f + 1), 12800.0f))
                << "frame " << f;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The machine reference in docs/song-format.md

struct DocGroup {
    const char* heading;
    std::vector<MachineType> types;
};

const DocGroup kDocGroups[] = {
    {"### parameq, pfilter, sreverb",
     {MachineType::parameq, MachineType::pfilter, MachineType::sreverb}},
    {"### scomp, scompII, slimit, sdist",
     {MachineType::scomp, MachineType::scompII, MachineType::slimit, MachineType::sdist}},
};

std::string doc_section(const std::string& doc, const std::string& heading) {
    const size_t start = doc.find(heading + "\n");
    if (start == std::string::npos) return {};
    size_t end = doc.find("\n### ", start + heading.size());
    end = std::min(end, doc.find("\n## ", start + heading.size()));
    return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every ```yaml block of a section.
std::vector<std::string> yaml_blocks(const std::string& section) {
    std::vector<std::string> blocks;
    const std::string open = "```yaml\n";
    for (size_t at = section.find(open); at != std::string::npos; at = section.find(open, at)) {
        const size_t body = at + open.size();
        const size_t end = section.find("```", body);
        if (end == std::string::npos) break;
        blocks.push_back(section.substr(body, end - body));
        at = end + 3;
    }
    return blocks;
}

// The "### " heading of the machine reference that names `type` (alone or among others).
std::string reference_section(const std::string& doc, std::string_view type) {
    const std::string reference = doc.substr(std::min(doc.find("\n## Machine reference\n"), doc.size()));
    for (size_t at = reference.find("\n### "); at != std::string::npos;
         at = reference.find("\n### ", at + 1)) {
        const size_t line_end = reference.find('\n', at + 1);
        std::string names = reference.substr(at + 5, line_end - at - 5);
        std::replace(names.begin(), names.end(), ',', ' ');
        std::istringstream words(names);
        for (std::string word; words >> word;)
            if (word == type) return doc_section(reference, reference.substr(at + 1, line_end - at - 1));
    }
    return {};
}

// Whether `section` describes `field` of `fields`: by its name, or within a row of
// consecutive fields written as "`first` .. `last`".
bool describes(const std::string& section, std::span<const ParamField> fields,
               const ParamField& field) {
    if (section.find("`" + std::string(field.name) + "`") != std::string::npos) return true;
    const std::regex range(R"(`(\w+)` \.\. `(\w+)`)");
    for (std::sregex_iterator it(section.begin(), section.end(), range), end; it != end; ++it) {
        const ParamField *first = nullptr, *last = nullptr;
        for (const ParamField& f : fields) {
            if (f.name == (*it)[1].str()) first = &f;
            if (f.name == (*it)[2].str()) last = &f;
        }
        if (first != nullptr && last != nullptr && first->offset <= field.offset &&
            field.offset <= last->offset)
            return true;
    }
    return false;
}

// Every machine type of the type table has its section in the machine reference, which
// describes each of its parameters.
TEST(MachineReference, EveryTypeOfTheTableAndEveryParameterIsDescribed) {
    const std::string doc = test::read_text(std::string(SONGS_DIR) + "/../../docs/song-format.md");
    ASSERT_FALSE(doc.empty());
    for (const MachineTypeInfo& info : machine_types()) {
        if (info.type == MachineType::master) continue;
        const std::string name(info.name);
        const std::string section = reference_section(doc, name);
        ASSERT_FALSE(section.empty()) << name << " has no section in the machine reference";
        ASSERT_NE(info.params, nullptr) << name;
        for (const auto& fields : {info.params->global, info.params->track})
            for (const ParamField& field : fields)
                EXPECT_TRUE(describes(section, fields, field))
                    << name << " parameter " << field.name << " is not described";
    }
}

TEST(EffectSongs, MachineReferenceHasAnExampleOfEveryTypeAndTheyCompile) {
    const std::string doc = test::read_text(std::string(SONGS_DIR) + "/../../docs/song-format.md");
    ASSERT_FALSE(doc.empty());
    for (const DocGroup& group : kDocGroups) {
        SCOPED_TRACE(group.heading);
        const std::string section = doc_section(doc, group.heading);
        ASSERT_FALSE(section.empty());
        EXPECT_EQ(section.find("<!-- machines:"), std::string::npos);

        std::set<std::string> with_example;
        for (const std::string& block : yaml_blocks(section)) {
            Diagnostics d("song-format.md");
            const std::vector<uint8_t> stored = compile_song(block, d);
            for (const Diagnostic& x : d.all()) ADD_FAILURE() << d.format(x) << "\n" << block;
            EXPECT_FALSE(stored.empty()) << block;
            const std::regex type_line(R"(\btype: (\w+))");
            for (std::sregex_iterator it(block.begin(), block.end(), type_line), end; it != end;
                 ++it) {
                with_example.insert((*it)[1]);
            }
        }
        for (MachineType type : group.types) {
            const MachineTypeInfo* info = machine_type_info(static_cast<uint8_t>(type));
            ASSERT_NE(info, nullptr);
            ASSERT_NE(info->params, nullptr);
            const std::string name(info->name);
            EXPECT_TRUE(with_example.count(name)) << name << " has no example";
            EXPECT_NE(section.find("#### " + name + "\n"), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace halvenmoor::songtool
