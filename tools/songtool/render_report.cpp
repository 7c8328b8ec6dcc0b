#include "render_report.h"

#include <algorithm>
#include <array>
#include <numbers>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <cmath>
#include <cstdio>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "platform/cycle_counter.h"
#include "player/machine_types.h"
#include "machine_api/song_timing.h"
#include "stem_writer.h"

namespace halvenmoor::songtool {
namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

double to_db(double ratio) {
    return ratio > 0.0 ? 20.0 * std::log10(ratio) : kMinusInfinity;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A level as the report prints it: one decimal, "-inf" for silence.
std::string level_text(double v) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A number as JSON has it: null for silence's -infinity (JSON has no infinities).
std::string json_number(double v, int decimals) {
    if (!std::isfinite(v)) return "null";
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string duration_text(double seconds) {
    const auto whole = static_cast<long long>(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%04.1f", whole / 60,
                  seconds - static_cast<double>(whole / 60 * 60));
    return text;
}

}  // namespace

namespace {

// The true peak: the largest magnitude of the output oversampled by 4 through a 49-tap
// Hann-windowed sinc, or the sample peak where that is higher (as libebur128 measures it, so
// that it reads what the library reads). Only the blocks of 32 frames whose samples could
// reach the largest value found so far are oversampled, those that could reach the most
// first; a pass in single precision, as each block closes, sets aside most of the rest.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_OVERSAMPLE_AVX 1
#endif

// The phases between the frames: phase p (1..3) of frame n is the sum over k of
// taps[p - 1][k] x[n - k].
struct OversamplerPhases {
    double taps[3][12] = {};
};

#if defined(HALVENMOOR_OVERSAMPLE_AVX)
// The largest magnitude of the phases between the frames, four frames (two in each register)
// at a time, of `count` frames (a multiple of 4) of `x` (interleaved stereo, the 12 frames
// before them at x[-24 ..]). Built for AVX, and for AVX with fused multiply-adds.
__attribute__((target("avx"), always_inline)) inline double largest_between(
    const OversamplerPhases& phases, const double* x, size_t count) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d top = _mm256_setzero_pd();
    for (size_t n = 0; n < count; n += 4)
        for (const auto& taps : phases.taps) {
            __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
#pragma GCC unroll 12
            for (int k = 0; k < 12; ++k) {
                const __m256d c = _mm256_set1_pd(taps[k]);
                const double* p = x + 2 * (static_cast<ptrdiff_t>(n) - k);
                low = _mm256_add_pd(low, _mm256_mul_pd(c, _mm256_loadu_pd(p)));
                high = _mm256_add_pd(high, _mm256_mul_pd(c, _mm256_loadu_pd(p + 4)));
            }
            top = _mm256_max_pd(top, _mm256_andnot_pd(sign, low));
            top = _mm256_max_pd(top, _mm256_andnot_pd(sign, high));
        }
    double lanes[4];
    _mm256_storeu_pd(lanes, top);
    return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
}

__attribute__((target("avx"))) double largest_avx(const OversamplerPhases& phases,
                                                  const double* x, size_t count) {
    return largest_between(phases, x, count);
}

#if defined(__GNUC__) && !defined(__clang__)
#define HALVENMOOR_OVERSAMPLE_FMA 1
__attribute__((target("avx,fma"), optimize("fp-contract=fast"))) double largest_fma(
    const OversamplerPhases& phases, const double* x, size_t count) {
    return largest_between(phases, x, count);
}
#endif

// The phases' taps in single precision.
struct RoughPhases {
    float taps[3][12] = {};
};

// The largest magnitude of the phases between the frames, in single precision, over the 32
// frames of `frames` (interleaved stereo, after the 12 frames before them). Each output is 12
// fused multiply-adds of exact samples by taps rounded to single precision, in the order of
// the taps. One phase at a time, so that its 12 taps stay in registers and the samples come
// straight from memory into the multiply-adds.
__attribute__((target("avx2,fma"))) float rough_largest(const RoughPhases& phases,
                                                        const int16_t* frames) {
    constexpr int kHistory = 12, kFrames = 32, kSamples = 2 * (kHistory + kFrames);
    alignas(32) float x[kSamples];
    for (int i = 0; i < kSamples; i += 8)
        _mm256_store_ps(x + i, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + i)))));
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 top = _mm256_setzero_ps();
    for (const auto& taps : phases.taps) {
        __m256 t[12];
#pragma GCC unroll 12
        for (int k = 0; k < 12; ++k) t[k] = _mm256_broadcast_ss(&taps[k]);
        for (int n = 0; n < kFrames; n += 4) {  // 4 frames in a register
            const float* at = x + 2 * (kHistory + n);
            // Hidden from the compiler, which would otherwise keep the samples that the next
            // frames share in registers and move the taps out of them.
            __asm__("" : "+r"(at));
            __m256 sum = _mm256_mul_ps(t[0], _mm256_loadu_ps(at));
#pragma GCC unroll 11
            for (int k = 1; k < 12; ++k) sum = _mm256_fmadd_ps(t[k], _mm256_loadu_ps(at - 2 * k), sum);
            top = _mm256_max_ps(top, _mm256_andnot_ps(sign, sum));
        }
    }
    top = _mm256_max_ps(top, _mm256_permute2f128_ps(top, top, 1));
    top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0x4e));
    top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0xb1));
    return _mm256_cvtss_f32(top);
}
#endif

// Phase p of frame n is the sum over taps j = p, p + 4, ... of h[j] x[n - j / 4]; phase 0 is
// the frame six frames before, no more than the sample peak.
class Oversampler {
  public:
    static constexpr int kTaps = 49;
    static constexpr int kFactor = 4;
    static constexpr int kHistory = (kTaps - 1) / kFactor;  // frames before n that it reads

    Oversampler() {
        for (int j = 0; j < kTaps; ++j) {
            const double m = j - (kTaps - 1) / 2.0;
            const double x = m * std::numbers::pi / kFactor;
            double c = std::abs(m) > 1e-6 ? std::sin(x) / x : 1.0;
            c *= 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * j / (kTaps - 1)));
            if (std::abs(c) > 1e-6) taps_[j % kFactor].push_back({j / kFactor, c});
        }
        for (const auto& phase : taps_) {
            double sum = 0.0, magnitudes = 0.0;
            for (const Tap& t : phase) {
                sum += t.coefficient;
                magnitudes += std::abs(t.coefficient);
            }
            dc_ = std::max(dc_, std::abs(sum));
            gain_ = std::max(gain_, magnitudes);
        }
        // A phase is S x_a plus, summed by parts on each side of a frame a that it reads,
        // H_k (x_k - x_k+1) for k < a and R_k (x_k - x_k-1) for k > a, with H_k the sum of
        // its taps up to k and R_k the sum from k on. The differences are at most the
        // largest step between frames, so the spread (the sum of those |H_k| and |R_k|, for
        // the a that makes it least) times the step bounds what the phase gives above
        // |S| x the largest magnitude. (Halfway between two frames, with x_a their mean, the
        // two partial sums beside it count half.)
        for (const auto& phase : taps_) {
            std::array<double, kHistory + 1> h{};
            for (const Tap& t : phase) h[t.delay] = t.coefficient;
            std::array<double, kHistory + 1> up{}, from{};  // H_k and R_k
            double sum = 0.0;
            for (int k = 0; k <= kHistory; ++k) up[k] = sum += h[k];
            sum = 0.0;
            for (int k = kHistory; k >= 0; --k) from[k] = sum += h[k];
            double least = std::numeric_limits<double>::infinity();
            for (int a = 0; a <= kHistory; ++a) {
                double at = 0.0, halfway = 0.0;  // at frame a; halfway between a and a + 1
                for (int k = 0; k < a; ++k) at += std::abs(up[k]);
                for (int k = a + 1; k <= kHistory; ++k) at += std::abs(from[k]);
                if (a < kHistory) {
                    for (int k = 0; k < a; ++k) halfway += std::abs(up[k]);
                    for (int k = a + 2; k <= kHistory; ++k) halfway += std::abs(from[k]);
                    halfway += 0.5 * (std::abs(up[a]) + std::abs(from[a + 1]));
                    least = std::min(least, halfway);
                }
                least = std::min(least, at);
            }
            spread_ = std::max(spread_, least);
        }
        dc_ *= 1.0 + 1e-9;  // room for the rounding of the sums
        gain_ *= 1.0 + 1e-9;
        spread_ *= 1.0 + 1e-9;
        for (int p = 1; p < kFactor; ++p)
            for (const Tap& t : taps_[p]) between_.taps[p - 1][t.delay] = t.coefficient;
#if defined(HALVENMOOR_OVERSAMPLE_AVX)
        for (int p = 0; p < kFactor - 1; ++p)
            for (int k = 0; k < kHistory; ++k)
                rough_.taps[p][k] = static_cast<float>(between_.taps[p][k]);
        // A sum of 12 fused multiply-adds is within 12 u (1 + u) of the sum of its products
        // (u = 2^-24, the unit roundoff of single precision), and the taps' rounding adds u,
        // so the single-precision phases are within 14 u of the exact sums of |h| |x| <=
        // gain x 32768. The double-precision sums are within 1e-9 of the exact ones.
        rough_margin_ = 16.0 * 0x1p-24 * gain_ * 32768.0 + 1e-6;
        rough_built_ = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    }

    // The single-precision pass over the 32 frames of `frames` (after their history), at a
    // third of the cost of largest(): sets `value` within rough_margin() of what largest()
    // gives them, above or below. False where the pass is not built or the processor lacks
    // it.
    bool rough(const int16_t* frames, double& value) const {
#if defined(HALVENMOOR_OVERSAMPLE_AVX)
        if (!rough_built_) return false;
        value = rough_largest(rough_, frames);
        return true;
#else
        (void)frames;
        (void)value;
        return false;
#endif
    }
    double rough_margin() const {
#if defined(HALVENMOOR_OVERSAMPLE_AVX)
        return rough_margin_;
#else
        return 0.0;
#endif
    }

    // The largest value largest() can give for frames that read samples in [low, high] (with
    // the dc() and gain() of the taps): a
    // phase gives c S + the sum of h (x - c), with c the middle of the span and S the sum of
    // its taps, so at most |c| |S| + r G, with r the half-span and G the sum of the taps'
    // magnitudes.
    static double bound(int low, int high, double dc, double gain) {
        const double c = 0.5 * (high + low), r = 0.5 * (high - low);
        return std::abs(c) * dc + r * gain;
    }
    double dc() const { return dc_; }
    double gain() const { return gain_; }
    // What largest() can give above dc() x the largest magnitude that its frames read, for
    // each unit of the largest step between them.
    double spread() const { return spread_; }

    // The largest magnitude, over both channels and the phases, of `count` frames of `x`
    // (interleaved stereo, with the kHistory frames before them at x[-2 kHistory ..]).
    double largest(const double* x, size_t count) const {
#if defined(HALVENMOOR_OVERSAMPLE_AVX)
        static const auto wide = [] {
#if defined(HALVENMOOR_OVERSAMPLE_FMA)
            if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("fma")) return largest_fma;
#endif
            return __builtin_cpu_supports("avx") ? largest_avx : nullptr;
        }();
        if (wide != nullptr) {
            const size_t whole = count / 4 * 4;
            return std::max(wide(between_, x, whole), largest_plain(x, whole, count));
        }
#endif
#if defined(__SSE2__)
        const __m128d sign = _mm_set1_pd(-0.0);
        __m128d top = _mm_setzero_pd();
        for (size_t n = 0; n < count; ++n)
            for (const auto& phase : taps_) {
                __m128d sum = _mm_setzero_pd();
                for (const Tap& t : phase)
                    sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(t.coefficient),
                                                     _mm_loadu_pd(x + 2 * (static_cast<ptrdiff_t>(n) - t.delay))));
                top = _mm_max_pd(top, _mm_andnot_pd(sign, sum));
            }
        double lanes[2];
        _mm_storeu_pd(lanes, top);
        return std::max(lanes[0], lanes[1]);
#else
        return largest_plain(x, 0, count);
#endif
    }

  private:
    // One frame and one channel at a time, frames [from, count).
    double largest_plain(const double* x, size_t from, size_t count) const {
        double top = 0.0;
        for (size_t n = from; n < count; ++n)
            for (const auto& phase : taps_)
                for (int ch = 0; ch < 2; ++ch) {
                    double sum = 0.0;
                    for (const Tap& t : phase)
                        sum += t.coefficient * x[2 * (static_cast<ptrdiff_t>(n) - t.delay) + ch];
                    top = std::max(top, std::fabs(sum));
                }
        return top;
    }

    struct Tap {
        int delay;
        double coefficient;
    };
    std::array<std::vector<Tap>, kFactor> taps_;
    OversamplerPhases between_;
#if defined(HALVENMOOR_OVERSAMPLE_AVX)
    RoughPhases rough_;
    double rough_margin_ = 0.0;
    bool rough_built_ = false;
#endif
    double dc_ = 0.0;
    double gain_ = 0.0;
    double spread_ = 0.0;
};

// Loudness of a mean square (1.0 = full scale), and back.
double loudness_of(double energy) {
    return energy > 0.0 ? 10.0 * std::log10(energy) - 0.691 : kMinusInfinity;
}
double energy_of(double lufs) {
    return std::pow(10.0, (lufs + 0.691) / 10.0);
}

// Loudness readings counted in bins of 0.1 LU from -70 LUFS (the absolute gate) up; the last
// bin also takes everything louder. A reading stands for its bin's middle. These are the
// bins of libebur128's histogram mode, so that the readings are the library's to the
// precision the report gives; they hold a song of any length in a thousand counters.
class LoudnessBins {
  public:
    static constexpr int kBins = 1000;

    void add(double energy) {
        const double lufs = loudness_of(energy);
        if (lufs >= -70.0) ++counts_[bin_of(lufs)];
    }

    // EBU R 128 integrated loudness: the relative gate 10 LU below the mean.
    double integrated() const {
        const int first = gate(10.0);
        uint64_t n = 0;
        double sum = 0.0;
        for (int i = first; i < kBins; ++i) {
            n += counts_[i];
            if (counts_[i] > 0) sum += static_cast<double>(counts_[i]) * middle(i);
        }
        return n > 0 ? loudness_of(sum / static_cast<double>(n)) : kMinusInfinity;
    }

    // EBU Tech 3342 loudness range: of the readings no more than 20 LU below their mean, the
    // distance from the 10th to the 95th percentile (each the reading of rank
    // round((n - 1) p) in loudness order).
    double range() const {
        const int first = gate(20.0);
        uint64_t n = 0;
        for (int i = first; i < kBins; ++i) n += counts_[i];
        if (n == 0) return 0.0;
        const auto bin_at = [&](double p) {
            const auto rank = static_cast<uint64_t>(static_cast<double>(n - 1) * p + 0.5);
            uint64_t below = 0;
            int i = first;
            while (below + counts_[i] <= rank) below += counts_[i++];
            return i;
        };
        return loudness_of(middle(bin_at(0.95))) - loudness_of(middle(bin_at(0.1)));
    }

  private:
    static int bin_of(double lufs) {
        return static_cast<int>(std::min((lufs + 70.0) * 10.0, kBins - 1.0));
    }
    static double middle(int bin) { return energy_of(bin / 10.0 - 69.95); }

    // The first bin that a relative gate `gate_lu` below the power mean of all the readings
    // passes: a bin passes when its middle does. kBins when there is no reading.
    int gate(double gate_lu) const {
        uint64_t n = 0;
        double sum = 0.0;
        for (int i = 0; i < kBins; ++i) {
            n += counts_[i];
            if (counts_[i] > 0) sum += static_cast<double>(counts_[i]) * middle(i);
        }
        if (n == 0) return kBins;
        const double gate = sum / static_cast<double>(n) * std::pow(10.0, -gate_lu / 10.0);
        const double lufs = loudness_of(gate);
        if (lufs < -70.0) return 0;
        const int first = bin_of(lufs);
        return gate > middle(first) ? first + 1 : first;
    }

    std::array<uint64_t, kBins> counts_{};
};

const Oversampler& oversampler() {
    static const Oversampler o;
    return o;
}

// The K-weighting at the song's rate, its input scaled to 16-bit units.
const std::array<Biquad, 2>& song_k_weighting() {
    static const std::array<Biquad, 2> k = k_weighting(kSampleRate);
    return k;
}

}  // namespace

std::array<Biquad, 2> k_weighting(double rate) {
    // The published pair at 48 kHz. Each is the bilinear transform, warped at its corner
    // frequency, of an analog section: a shelf (1 + ... ) and a high-pass with the numerator
    // 1, -2, 1. Undone at 48 kHz, that gives the tangent K of the corner, K/Q and the shelf's
    // gains; done again at `rate` with the same corner and Q.
    constexpr Biquad kShelf48{1.53512485958697, -2.69169618940638, 1.19839281085285,
                              -1.69065929318241, 0.73248077421585};
    constexpr Biquad kHighPass48{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
    struct Analog {
        double k;         // tan(pi f0 / 48000)
        double k_over_q;  // K / Q
    };
    // The denominator is (1 + K/Q + K^2) z^2 + 2 (K^2 - 1) z + (1 - K/Q + K^2), normalised:
    // 1 - a1 + a2 = 4 / d and 1 + a1 + a2 = 4 K^2 / d, with d = 1 + K/Q + K^2.
    const auto analog = [](const Biquad& f) {
        const double d = 4.0 / (1.0 - f.a1 + f.a2);
        const double k = std::sqrt((1.0 + f.a1 + f.a2) / (1.0 - f.a1 + f.a2));
        return Analog{k, d - 1.0 - k * k};
    };
    // At `rate` the same corner has the tangent tan(atan(K) 48000 / rate).
    const auto rewarp = [rate](const Analog& a) {
        const double k = std::tan(std::atan(a.k) * 48000.0 / rate);
        return Analog{k, a.k_over_q * k / a.k};
    };
    const auto denominator = [](const Analog& a, Biquad& f) {
        const double d = 1.0 + a.k_over_q + a.k * a.k;
        f.a1 = 2.0 * (a.k * a.k - 1.0) / d;
        f.a2 = (1.0 - a.k_over_q + a.k * a.k) / d;
        return d;
    };

    // The shelf's numerator is (Vh + Vb K/Q + K^2) z^2 + 2 (K^2 - Vh) z + (Vh - Vb K/Q + K^2),
    // over the same d: its gain Vh at high frequencies and Vb at the corner.
    const Analog shelf48 = analog(kShelf48);
    const double d48 = 1.0 + shelf48.k_over_q + shelf48.k * shelf48.k;
    const double vh = shelf48.k * shelf48.k - kShelf48.b1 * d48 / 2.0;
    const double vb = (kShelf48.b0 - kShelf48.b2) * d48 / (2.0 * shelf48.k_over_q);

    std::array<Biquad, 2> out{};
    const Analog shelf = rewarp(shelf48);
    const double d = denominator(shelf, out[0]);
    const double kk = shelf.k * shelf.k;
    out[0].b0 = (vh + vb * shelf.k_over_q + kk) / d;
    out[0].b1 = 2.0 * (kk - vh) / d;
    out[0].b2 = (vh - vb * shelf.k_over_q + kk) / d;

    denominator(rewarp(analog(kHighPass48)), out[1]);
    out[1].b0 = 1.0;
    out[1].b1 = -2.0;
    out[1].b2 = 1.0;
    return out;
}

LoudnessMeter::LoudnessMeter(LoudnessOptions options)
    : options_(options), peak_dc_(oversampler().dc()), peak_gain_(oversampler().gain()),
      peak_spread_(oversampler().spread()) {}

namespace {

int largest_step_plain(const int16_t* frames, int count) {
    int top = 0;
    for (int i = 2; i < 2 * count; ++i) top = std::max(top, std::abs(frames[i] - frames[i - 2]));
    return top;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_STEP_AVX2 1
// The SSE2 form's steps sixteen samples at a time: at least 18 samples.
__attribute__((target("avx2"))) int largest_step_avx2(const int16_t* frames, int samples) {
    const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    __m256i top = flip;
    const auto step = [&](int j) __attribute__((target("avx2"))) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + j));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + j + 2));
        const __m256i distance = _mm256_sub_epi16(_mm256_max_epi16(v, w), _mm256_min_epi16(v, w));
        top = _mm256_max_epi16(top, _mm256_xor_si256(distance, flip));
    };
    int j = 0;
    for (; j + 18 <= samples; j += 16) step(j);
    if (j + 2 < samples) step(samples - 18);
    __m128i half = _mm_max_epi16(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    half = _mm_max_epi16(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_max_epi16(half, _mm_shuffle_epi32(half, 0xb1));
    half = _mm_max_epi16(half, _mm_shufflelo_epi16(half, 0xb1));
    return (_mm_cvtsi128_si32(half) & 0xffff) ^ 0x8000;
}
#endif

}  // namespace

int largest_step(const int16_t* frames, int count, bool plain) {
    const int samples = 2 * count;
#if defined(HALVENMOOR_STEP_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (!plain && avx2 && samples >= 18) return largest_step_avx2(frames, samples);
#endif
#if defined(__SSE2__)
    if (!plain && samples >= 10) {
        // Eight samples and the eight a frame later at a time (the last eight overlapping the
        // ones before). The distance between two samples, max - min, fits 16 bits unsigned;
        // with the top bit flipped, the signed maximum orders them as unsigned.
        const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
        __m128i top = flip;
        const auto step = [&](int j) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + j));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + j + 2));
            const __m128i distance = _mm_sub_epi16(_mm_max_epi16(v, w), _mm_min_epi16(v, w));
            top = _mm_max_epi16(top, _mm_xor_si128(distance, flip));
        };
        int j = 0;
        for (; j + 10 <= samples; j += 8) step(j);
        if (j + 2 < samples) step(samples - 10);
        top = _mm_max_epi16(top, _mm_shuffle_epi32(top, 0x4e));
        top = _mm_max_epi16(top, _mm_shuffle_epi32(top, 0xb1));
        top = _mm_max_epi16(top, _mm_shufflelo_epi16(top, 0xb1));
        return (_mm_cvtsi128_si32(top) & 0xffff) ^ 0x8000;
    }
#endif
    (void)plain;
    return largest_step_plain(frames, count);
}

namespace {

// Whether the samples are all 0.
bool all_zero(const int16_t* p, int samples) {
    int i = 0;
#if defined(__SSE2__)
    __m128i any = _mm_setzero_si128();
    for (; i + 8 <= samples; i += 8)
        any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff) return false;
#endif
    for (; i < samples; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

void LoudnessMeter::add(const int16_t* frames, int count) {
    if (count <= 0) return;
    // Whole blocks of silence after a silent block change nothing the true peak's search
    // keeps: no peak, no block that could reach one, the same silent history.
    const Span& last = last_span_;
    if (frames_ % kPeakBlockFrames == 0 && count % kPeakBlockFrames == 0 && last.low[0] == 0 &&
        last.low[1] == 0 && last.high[0] == 0 && last.high[1] == 0 && all_zero(frames, 2 * count)) {
        weigh(frames, count, true);
        frames_ += static_cast<uint64_t>(count);
        return;
    }
    const int top = screen(frames, count);
    weigh(frames, count, top == 0);
    frames_ += static_cast<uint64_t>(count);
}

namespace {

// K-weights `count` frames after the history (left and right side by side: the two last
// inputs, the shelf's two last outputs, the high-pass's two last outputs), which it moves on,
// and gives the sum of their squares. Each output waits only for one product and one
// difference after the output before it. The high-pass's numerator 1, -2, 1 is taken as the
// difference of the shelf's last two steps.
#if defined(__SSE2__)
// The same code is built for the plain instruction set and for AVX's three-operand forms,
// which round alike.
[[gnu::always_inline]] inline double weigh_frames(const std::array<Biquad, 2>& k,
                                                  double* history, const int16_t* frames,
                                                  int count) {
    const Biquad& s = k[0];
    const Biquad& h = k[1];
    const __m128d sb0 = _mm_set1_pd(s.b0), sb1 = _mm_set1_pd(s.b1), sb2 = _mm_set1_pd(s.b2);
    const __m128d sa1 = _mm_set1_pd(s.a1), sa2 = _mm_set1_pd(s.a2);
    const __m128d ha1 = _mm_set1_pd(h.a1), ha2 = _mm_set1_pd(h.a2);
    __m128d x1 = _mm_load_pd(history), x2 = _mm_load_pd(history + 2);
    __m128d y1 = _mm_load_pd(history + 4), y2 = _mm_load_pd(history + 6);
    __m128d z1 = _mm_load_pd(history + 8), z2 = _mm_load_pd(history + 10);
    __m128d d1 = _mm_sub_pd(y1, y2);
    __m128d sum = _mm_setzero_pd();
    const auto step = [&](__m128d x) {
        const __m128d fir = _mm_add_pd(_mm_add_pd(_mm_mul_pd(sb0, x), _mm_mul_pd(sb1, x1)),
                                       _mm_mul_pd(sb2, x2));
        const __m128d y = _mm_sub_pd(_mm_sub_pd(fir, _mm_mul_pd(sa2, y2)), _mm_mul_pd(sa1, y1));
        const __m128d d = _mm_sub_pd(y, y1);
        const __m128d z =
            _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(d, d1), _mm_mul_pd(ha2, z2)), _mm_mul_pd(ha1, z1));
        sum = _mm_add_pd(sum, _mm_mul_pd(z, z));
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        d1 = d;
        z2 = z1;
        z1 = z;
    };
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 2 * n));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        step(_mm_cvtepi32_pd(low));
        step(_mm_cvtepi32_pd(_mm_shuffle_epi32(low, 0xee)));
        step(_mm_cvtepi32_pd(high));
        step(_mm_cvtepi32_pd(_mm_shuffle_epi32(high, 0xee)));
    }
    for (; n < count; ++n) {
        int32_t pair;
        std::memcpy(&pair, frames + 2 * n, sizeof pair);
        const __m128i wide = _mm_cvtsi32_si128(pair);
        step(_mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(wide, wide), 16)));
    }
    _mm_store_pd(history, x1);
    _mm_store_pd(history + 2, x2);
    _mm_store_pd(history + 4, y1);
    _mm_store_pd(history + 6, y2);
    _mm_store_pd(history + 8, z1);
    _mm_store_pd(history + 10, z2);
    double lanes[2];
    _mm_storeu_pd(lanes, sum);
    return lanes[0] + lanes[1];
}

double weigh_plain(const std::array<Biquad, 2>& k, double* history, const int16_t* frames,
                   int count) {
    return weigh_frames(k, history, frames, count);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_WEIGH_AVX 1
__attribute__((target("avx"))) double weigh_avx(const std::array<Biquad, 2>& k, double* history,
                                                const int16_t* frames, int count) {
    return weigh_frames(k, history, frames, count);
}
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// With fused multiply-adds each output waits for one fused step: half the wait, and fewer
// instructions. The sums round a little otherwise, far below what the report shows.
#define HALVENMOOR_WEIGH_FMA 1
__attribute__((target("avx,fma"), optimize("fp-contract=fast"))) double weigh_fma(
    const std::array<Biquad, 2>& k, double* history, const int16_t* frames, int count) {
    return weigh_frames(k, history, frames, count);
}

// The same steps in the same order, but the shelf's numerator, which waits for nothing, is
// taken for two frames at once in a wide register, and four frames become doubles in two
// steps: a third fewer instructions, the same bits.
#define HALVENMOOR_WEIGH_PAIRED 1
// The shelf's and the high-pass's state, left and right side by side.
struct PairedState {
    __m128d sa1, sa2, ha1, ha2;
    __m128d y1, y2, z1, z2, d1, sum;
};

// After the numerator: the shelf's poles, the high-pass, the square.
__attribute__((target("avx2,fma"), always_inline)) inline void paired_step(PairedState& t,
                                                                            __m128d fir) {
    const __m128d y = _mm_fnmadd_pd(t.sa1, t.y1, _mm_fnmadd_pd(t.sa2, t.y2, fir));
    const __m128d d = _mm_sub_pd(y, t.y1);
    const __m128d z = _mm_fnmadd_pd(t.ha1, t.z1, _mm_fnmadd_pd(t.ha2, t.z2, _mm_sub_pd(d, t.d1)));
    t.sum = _mm_fmadd_pd(z, z, t.sum);
    t.y2 = t.y1;
    t.y1 = y;
    t.d1 = d;
    t.z2 = t.z1;
    t.z1 = z;
}

// The numerator of frames n and n + 1 from [x n, x n+1], [x n-1, x n] and [x n-2, x n-1].
__attribute__((target("avx2,fma"), always_inline)) inline __m256d paired_numerator(
    const __m256d* b, __m256d now, __m256d before, __m256d earlier) {
    return _mm256_fmadd_pd(b[2], earlier, _mm256_fmadd_pd(b[1], before, _mm256_mul_pd(b[0], now)));
}

__attribute__((target("avx2,fma"))) double weigh_paired(const std::array<Biquad, 2>& k,
                                                        double* history, const int16_t* frames,
                                                        int count) {
    const Biquad& s = k[0];
    const Biquad& h = k[1];
    const __m256d b[3] = {_mm256_set1_pd(s.b0), _mm256_set1_pd(s.b1), _mm256_set1_pd(s.b2)};
    const __m128d sb0 = _mm_set1_pd(s.b0), sb1 = _mm_set1_pd(s.b1), sb2 = _mm_set1_pd(s.b2);
    PairedState t;
    t.sa1 = _mm_set1_pd(s.a1);
    t.sa2 = _mm_set1_pd(s.a2);
    t.ha1 = _mm_set1_pd(h.a1);
    t.ha2 = _mm_set1_pd(h.a2);
    __m128d x1 = _mm_load_pd(history), x2 = _mm_load_pd(history + 2);
    t.y1 = _mm_load_pd(history + 4);
    t.y2 = _mm_load_pd(history + 6);
    t.z1 = _mm_load_pd(history + 8);
    t.z2 = _mm_load_pd(history + 10);
    t.d1 = _mm_sub_pd(t.y1, t.y2);
    t.sum = _mm_setzero_pd();
    __m256d last = _mm256_set_m128d(x1, x2);  // [x n-2, x n-1]
    int n = 0;
    for (; n + 4 <= count; n += 4) {
        const __m256i wide = _mm256_cvtepi16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 2 * n)));
        const __m256d first = _mm256_cvtepi32_pd(_mm256_castsi256_si128(wide));
        const __m256d second = _mm256_cvtepi32_pd(_mm256_extracti128_si256(wide, 1));
        const __m256d fir_first =
            paired_numerator(b, first, _mm256_permute2f128_pd(last, first, 0x21), last);
        const __m256d fir_second =
            paired_numerator(b, second, _mm256_permute2f128_pd(first, second, 0x21), first);
        paired_step(t, _mm256_castpd256_pd128(fir_first));
        paired_step(t, _mm256_extractf128_pd(fir_first, 1));
        paired_step(t, _mm256_castpd256_pd128(fir_second));
        paired_step(t, _mm256_extractf128_pd(fir_second, 1));
        last = second;
    }
    x2 = _mm256_castpd256_pd128(last);
    x1 = _mm256_extractf128_pd(last, 1);
    for (; n < count; ++n) {
        int32_t pair;
        std::memcpy(&pair, frames + 2 * n, sizeof pair);
        const __m128i v = _mm_cvtsi32_si128(pair);
        const __m128d x = _mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
        paired_step(t, _mm_fmadd_pd(sb2, x2, _mm_fmadd_pd(sb1, x1, _mm_mul_pd(sb0, x))));
        x2 = x1;
        x1 = x;
    }
    _mm_store_pd(history, x1);
    _mm_store_pd(history + 2, x2);
    _mm_store_pd(history + 4, t.y1);
    _mm_store_pd(history + 6, t.y2);
    _mm_store_pd(history + 8, t.z1);
    _mm_store_pd(history + 10, t.z2);
    double lanes[2];
    _mm_storeu_pd(lanes, t.sum);
    return lanes[0] + lanes[1];
}
#endif
#else
double weigh_plain(const std::array<Biquad, 2>& k, double* history, const int16_t* frames,
                   int count) {
    const Biquad& s = k[0];
    const Biquad& h = k[1];
    double* x1 = history;
    double* x2 = history + 2;
    double* y1 = history + 4;
    double* y2 = history + 6;
    double* z1 = history + 8;
    double* z2 = history + 10;
    double sum = 0.0;
    for (int n = 0; n < count; ++n)
        for (int c = 0; c < 2; ++c) {
            const double x = frames[2 * n + c];
            const double y = s.b0 * x + s.b1 * x1[c] + s.b2 * x2[c] - s.a2 * y2[c] - s.a1 * y1[c];
            const double z = (y - y1[c]) - (y1[c] - y2[c]) - h.a2 * z2[c] - h.a1 * z1[c];
            sum += z * z;
            x2[c] = x1[c];
            x1[c] = x;
            y2[c] = y1[c];
            y1[c] = y;
            z2[c] = z1[c];
            z1[c] = z;
        }
    return sum;
}
#endif

}  // namespace

namespace {

using Weigh = double (*)(const std::array<Biquad, 2>&, double*, const int16_t*, int);

// The K-weighting built for this processor; with `frame_by_frame`, never the paired form.
Weigh weigh_for(bool frame_by_frame) {
#if defined(HALVENMOOR_WEIGH_PAIRED)
    if (!frame_by_frame && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return weigh_paired;
#endif
    (void)frame_by_frame;
#if defined(HALVENMOOR_WEIGH_FMA)
    if (__builtin_cpu_supports("avx") && __builtin_cpu_supports("fma")) return weigh_fma;
#endif
#if defined(HALVENMOOR_WEIGH_AVX)
    if (__builtin_cpu_supports("avx")) return weigh_avx;
#endif
    return weigh_plain;
}

}  // namespace

double k_weighted_squares(double* history, const int16_t* frames, int count, bool frame_by_frame) {
    return weigh_for(frame_by_frame)(song_k_weighting(), history, frames, count);
}

// K-weights the frames and sums their squares per 100 ms.
void LoudnessMeter::weigh(const int16_t* frames, int count, bool silent) {
    // Silence after a history that has died away weighs nothing.
    const bool still = silent && history_still_;
    const std::array<Biquad, 2>& k = song_k_weighting();
    static const Weigh run = weigh_for(false);
    int filled = static_cast<int>(frames_ % kSubBlockFrames);
    while (count > 0) {
        const int piece = std::min(count, kSubBlockFrames - filled);
        if (!still) sub_sum_ += run(k, history_, frames, piece);
        frames += 2 * piece;
        count -= piece;
        filled += piece;
        if (filled == kSubBlockFrames) {
            sub_sums_.push_back(sub_sum_);
            sub_sum_ = 0.0;
            filled = 0;
        }
    }
    if (still) return;
    // A decaying history would reach the subnormal numbers, which are slow; far below any
    // sound it stops. Only silence lets it decay that far.
    if (!silent) {
        history_still_ = false;
        return;
    }
    bool large = false;
    for (const double v : history_) large = large || std::fabs(v) >= 1e-20;
    if (!large) std::fill(std::begin(history_), std::end(history_), 0.0);
    history_still_ = !large;
}

// The largest magnitude, the samples at the rails, and the span of each 32 frames; gives the
// largest magnitude of these frames.
int LoudnessMeter::screen(const int16_t* frames, int count) {
    uint64_t at = frames_;
    int top = 0;
    while (count > 0) {
        const int offset = static_cast<int>(at % kPeakBlockFrames);
        const int piece = std::min(count, kPeakBlockFrames - offset);
        const int samples = 2 * piece;
        int low[2] = {32767, 32767}, high[2] = {-32768, -32768};  // per channel
#if defined(__SSE2__)
        if (piece == kPeakBlockFrames) {
            // A whole block: its 8 vectors of 4 frames, folded pairwise.
            const auto* in = reinterpret_cast<const __m128i*>(frames);
            auto* keep = reinterpret_cast<__m128i*>(&filling_[2 * kPeakHistory]);
            const bool keeping = options_.true_peak;
            __m128i t = _mm_set1_epi16(-32768), b = _mm_set1_epi16(32767);
            for (int j = 0; j < 8; j += 2) {
                const __m128i v0 = _mm_loadu_si128(in + j), v1 = _mm_loadu_si128(in + j + 1);
                if (keeping) {
                    _mm_storeu_si128(keep + j, v0);
                    _mm_storeu_si128(keep + j + 1, v1);
                }
                t = _mm_max_epi16(t, _mm_max_epi16(v0, v1));
                b = _mm_min_epi16(b, _mm_min_epi16(v0, v1));
            }
            // The lanes alternate left and right: fold them onto the first two.
            t = _mm_max_epi16(t, _mm_shuffle_epi32(t, 0x4e));
            t = _mm_max_epi16(t, _mm_shuffle_epi32(t, 0xb1));
            b = _mm_min_epi16(b, _mm_shuffle_epi32(b, 0x4e));
            b = _mm_min_epi16(b, _mm_shuffle_epi32(b, 0xb1));
            const auto both_high = static_cast<uint32_t>(_mm_cvtsi128_si32(t));
            const auto both_low = static_cast<uint32_t>(_mm_cvtsi128_si32(b));
            for (int ch = 0; ch < 2; ++ch) {
                high[ch] = static_cast<int16_t>(both_high >> (16 * ch));
                low[ch] = static_cast<int16_t>(both_low >> (16 * ch));
            }
        } else
#endif
        {
            if (options_.true_peak)
                std::memcpy(&filling_[2 * (kPeakHistory + offset)], frames, sizeof(int16_t) * samples);
            for (int i = 0; i < samples; ++i) {
                high[i % 2] = std::max<int>(high[i % 2], frames[i]);
                low[i % 2] = std::min<int>(low[i % 2], frames[i]);
            }
        }
        // Only a piece that reaches a rail has samples at the rails.
        if (std::max(high[0], high[1]) == 32767 || std::min(low[0], low[1]) == -32768)
            for (int i = 0; i < samples; ++i)
                clipped_ += static_cast<uint64_t>((frames[i] == 32767) | (frames[i] == -32768));
        const int piece_top = std::max(std::max(high[0], high[1]), -std::min(low[0], low[1]));
        top = std::max(top, piece_top);
        peak_ = std::max(peak_, piece_top);
        if (options_.true_peak) {
            for (int ch = 0; ch < 2; ++ch) {
                const bool fresh = offset == 0;
                filling_span_.low[ch] = static_cast<int16_t>(fresh ? low[ch] : std::min<int>(filling_span_.low[ch], low[ch]));
                filling_span_.high[ch] = static_cast<int16_t>(fresh ? high[ch] : std::max<int>(filling_span_.high[ch], high[ch]));
            }
            if (offset + piece == kPeakBlockFrames) close_block(kPeakBlockFrames);
        }
        frames += samples;
        count -= piece;
        at += static_cast<uint64_t>(piece);
    }
    return top;
}

// Keeps the block just filled when its frames could reach above what has been found (the true
// peak is at least the sample peak); the last frames become the history of the next.
void LoudnessMeter::close_block(int count) {
    static_assert(kPeakHistory == Oversampler::kHistory && kPeakHistory <= kPeakBlockFrames);
    // The block's outputs read its frames and the history, which lies in the block before
    // (silence before the first).
    const Span& a = filling_span_;
    const Span& b = last_span_;
    const double found = std::max({static_cast<double>(peak_), best_, reached_});
    // Most blocks cannot reach that even at the taps' largest gain.
    const int high = std::max(std::max(a.high[0], a.high[1]), std::max(b.high[0], b.high[1]));
    const int low = std::min(std::min(a.low[0], a.low[1]), std::min(b.low[0], b.low[1]));
    const int reach = std::max(high, -low);
    double bound = reach * peak_gain_ <= found ? 0.0 : std::max(
        Oversampler::bound(std::min(a.low[0], b.low[0]), std::max(a.high[0], b.high[0]), peak_dc_, peak_gain_),
        Oversampler::bound(std::min(a.low[1], b.low[1]), std::max(a.high[1], b.high[1]), peak_dc_, peak_gain_));
    // A block that changes little from frame to frame cannot rise far above its samples.
    // Bright sounds seldom change that little: after blocks where it did not help, more and
    // more (up to 15) go without it before it is tried again.
    if (bound > found && reach * peak_dc_ < found) {
        if (step_rest_ > 0) {
            --step_rest_;
        } else {
            const int step = largest_step(filling_.data(), kPeakHistory + count);
            bound = std::min(bound, reach * peak_dc_ + step * peak_spread_);
            step_misses_ = bound > found ? std::min(2 * step_misses_ + 1, 15) : 0;
            step_rest_ = step_misses_;
        }
    }
    if (bound > found) {
        // On a steady tone every block reaches close to the largest value, and most of them
        // not above it, which the single-precision pass shows while the block is at hand;
        // what it finds, less its margin, the true peak surely reaches.
        static_assert(kPeakBlockFrames == 32);
        double value = 0.0;
        const Oversampler& o = oversampler();
        if (count == kPeakBlockFrames && o.rough(filling_.data(), value)) {
            const double margin = o.rough_margin();
            bound = std::min(bound, value + margin);
            reached_ = std::max(reached_, value - margin);
        }
    }
    if (bound > found) {
        if (candidates_.empty()) candidates_.reserve(kMostCandidates);
        candidates_.push_back({bound, count, filling_});
        // Enough waiting: oversampling the promising ones now lets the rest go.
        if (candidates_.size() >= kMostCandidates) search_blocks();
    }
    last_span_ = filling_span_;
    std::memmove(filling_.data(), filling_.data() + 2 * kPeakBlockFrames,
                 sizeof(int16_t) * 2 * kPeakHistory);
}

// Oversamples the candidates that could reach the most first, until none left could reach more
// than the largest value found, or than what the true peak surely reaches.
void LoudnessMeter::search_blocks() {
    std::vector<std::pair<double, size_t>> order(candidates_.size());  // bound, candidate
    for (size_t i = 0; i < order.size(); ++i) order[i] = {candidates_[i].bound, i};
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    alignas(16) double window[2 * (kPeakHistory + kPeakBlockFrames)];
    double best = std::max<double>(best_, peak_);
    for (const auto& [bound, i] : order) {
        if (bound <= std::max(best, reached_)) break;
        const PeakBlock& b = candidates_[i];
        const int samples = 2 * (kPeakHistory + b.count);
        int j = 0;
#if defined(__SSE2__)
        for (; j + 8 <= samples; j += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.frames[j]));
            const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            _mm_store_pd(window + j, _mm_cvtepi32_pd(low));
            _mm_store_pd(window + j + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(low, 0xee)));
            _mm_store_pd(window + j + 4, _mm_cvtepi32_pd(high));
            _mm_store_pd(window + j + 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(high, 0xee)));
        }
#endif
        for (; j < samples; ++j) window[j] = b.frames[j];
        best = std::max(best, oversampler().largest(window + 2 * kPeakHistory, b.count));
    }
    best_ = best;
    candidates_.clear();
}

void LoudnessMeter::finish() {
    if (finished_) return;
    finished_ = true;
    take_loudness();
    if (options_.true_peak) {
        const int rest = static_cast<int>(frames_ % kPeakBlockFrames);
        if (rest > 0) close_block(rest);
        // Silence reads 0 through any filter.
        if (peak_ > 0) search_blocks();
        true_peak_ = std::max<double>(best_, peak_) / 32768.0;
    }
}

// From the 100 ms sums: the gated blocks of 400 ms every 100 ms, the short-term windows of
// 3 s every second for the loudness range, and the short-term readings every 100 ms.
void LoudnessMeter::take_loudness() {
    constexpr double kFullScale = 32768.0 * 32768.0;
    constexpr double kBlock = 4.0 * kSubBlockFrames * kFullScale;
    constexpr double kShortTerm = 30.0 * kSubBlockFrames * kFullScale;
    LoudnessBins blocks, windows;
    const size_t n = sub_sums_.size();
    for (size_t i = 0; i < n; ++i) {
        if (i >= 3)
            blocks.add((sub_sums_[i - 3] + sub_sums_[i - 2] + sub_sums_[i - 1] + sub_sums_[i]) / kBlock);
        if (i >= 29 && (i - 29) % 10 == 0) {
            double sum = 0.0;
            for (size_t j = i - 29; j <= i; ++j) sum += sub_sums_[j];
            windows.add(sum / kShortTerm);
        }
        if (options_.shortterm) {
            double sum = 0.0;
            for (size_t j = i >= 29 ? i - 29 : 0; j <= i; ++j) sum += sub_sums_[j];
            shortterm_.push_back(loudness_of(sum / kShortTerm));
        }
    }
    integrated_ = blocks.integrated();
    range_ = windows.range();
}

double LoudnessMeter::true_peak_dbtp() const {
    return to_db(true_peak_);
}

double LoudnessMeter::sample_peak_dbfs() const {
    return to_db(peak_ / 32768.0);
}

namespace {

// Independent float lanes, so that neither the sums nor the maxima wait for each other: lane
// j takes samples j, j + 32, ..., and the samples after the last 32 go one after another into
// a sum of their own. A lane sums at most a block's 2 x 128 / 32 squares, and four lanes'
// sums are added before they go into the double total: their rounding stays below 1e-5 dB. The peak is taken over the squares,
// which the sums need anyway: the square root of a float's rounded square is its magnitude
// again, exactly. A NaN sample never becomes the peak (the maxima keep the lane's value when
// the sample is NaN).
constexpr int kStemLanes = 32;

// The samples after the lanes' last 32: their largest square and sum of squares.
void stem_tail(const float* p, int from, int samples, float& top, float& squares) {
    for (int i = from; i < samples; ++i) {
        const float square = p[i] * p[i];
        if (square > top) top = square;
        squares += square;
    }
}

PieceLevel piece_level_plain(const float* p, int samples) {
    float top[kStemLanes] = {}, squares[kStemLanes] = {};
    int i = 0;
#if defined(__SSE2__)
    constexpr int kRegisters = kStemLanes / 4;
    __m128 tops[kRegisters], sums[kRegisters];
    for (int r = 0; r < kRegisters; ++r) tops[r] = sums[r] = _mm_setzero_ps();
    for (; i + kStemLanes <= samples; i += kStemLanes)
        for (int r = 0; r < kRegisters; ++r) {
            const __m128 v = _mm_loadu_ps(p + i + 4 * r);
            const __m128 square = _mm_mul_ps(v, v);
            tops[r] = _mm_max_ps(square, tops[r]);
            sums[r] = _mm_add_ps(sums[r], square);
        }
    for (int r = 0; r < kRegisters; ++r) {
        _mm_storeu_ps(top + 4 * r, tops[r]);
        _mm_storeu_ps(squares + 4 * r, sums[r]);
    }
#else
    for (; i + kStemLanes <= samples; i += kStemLanes)
        for (int j = 0; j < kStemLanes; ++j) {
            const float square = p[i + j] * p[i + j];
            if (square > top[j]) top[j] = square;
            squares[j] += square;
        }
#endif
    float tail_top = 0.0f, tail_squares = 0.0f;
    stem_tail(p, i, samples, tail_top, tail_squares);
    // Lanes j, j + 8, j + 16, j + 24 pairwise (j = 0..7); in double, j and j + 4; those four
    // sums pairwise, then the tail's.
    float sums8[8];
    for (int j = 0; j < 8; ++j)
        sums8[j] = (squares[j] + squares[j + 8]) + (squares[j + 16] + squares[j + 24]);
    double sums4[4];
    for (int j = 0; j < 4; ++j) sums4[j] = double{sums8[j]} + double{sums8[j + 4]};
    PieceLevel out;
    out.squares = ((sums4[0] + sums4[1]) + (sums4[2] + sums4[3])) + tail_squares;
    float largest = tail_top;
    for (const float v : top) largest = std::max(largest, v);
    out.peak = std::sqrt(largest);
    return out;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVENMOOR_STEM_AVX 1
// The 32 lanes' largest squares and sums, in four AVX registers each.
struct StemLanesAvx {
    __m256 top0, top1, top2, top3, sum0, sum1, sum2, sum3;
};

// One round of the lanes.
__attribute__((target("avx"), always_inline)) inline void stem_round_avx(StemLanesAvx& l,
                                                                         const float* q) {
    const __m256 s0 = _mm256_loadu_ps(q), s1 = _mm256_loadu_ps(q + 8);
    const __m256 s2 = _mm256_loadu_ps(q + 16), s3 = _mm256_loadu_ps(q + 24);
    const __m256 q0 = _mm256_mul_ps(s0, s0), q1 = _mm256_mul_ps(s1, s1);
    const __m256 q2 = _mm256_mul_ps(s2, s2), q3 = _mm256_mul_ps(s3, s3);
    l.top0 = _mm256_max_ps(q0, l.top0);
    l.top1 = _mm256_max_ps(q1, l.top1);
    l.top2 = _mm256_max_ps(q2, l.top2);
    l.top3 = _mm256_max_ps(q3, l.top3);
    l.sum0 = _mm256_add_ps(l.sum0, q0);
    l.sum1 = _mm256_add_ps(l.sum1, q1);
    l.sum2 = _mm256_add_ps(l.sum2, q2);
    l.sum3 = _mm256_add_ps(l.sum3, q3);
}

// The same lanes in four AVX registers, summed in double in the same order.
__attribute__((target("avx"))) PieceLevel piece_level_avx(const float* p, int samples) {
    const __m256 zero = _mm256_setzero_ps();
    StemLanesAvx l{zero, zero, zero, zero, zero, zero, zero, zero};
    int i = 0;
    // Two rounds of the lanes at a time: the same order in each lane, half the loop's steps.
    for (; i + 2 * kStemLanes <= samples; i += 2 * kStemLanes) {
        stem_round_avx(l, p + i);
        stem_round_avx(l, p + i + kStemLanes);
    }
    if (i + kStemLanes <= samples) {
        stem_round_avx(l, p + i);
        i += kStemLanes;
    }
    float tail_top = 0.0f, tail_squares = 0.0f;
    stem_tail(p, i, samples, tail_top, tail_squares);
    // The four registers pairwise; in double, their halves; then pairwise.
    const __m256 sums8 = _mm256_add_ps(_mm256_add_ps(l.sum0, l.sum1), _mm256_add_ps(l.sum2, l.sum3));
    const __m256d sums4 = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(sums8)),
                                        _mm256_cvtps_pd(_mm256_extractf128_ps(sums8, 1)));
    const __m256d pairs = _mm256_hadd_pd(sums4, sums4);  // 0 + 1, 0 + 1, 2 + 3, 2 + 3
    const __m128d total = _mm_add_sd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    __m256 top = _mm256_max_ps(_mm256_max_ps(l.top0, l.top1), _mm256_max_ps(l.top2, l.top3));
    top = _mm256_max_ps(top, _mm256_permute2f128_ps(top, top, 1));
    top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0x4e));
    top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0xb1));
    PieceLevel out;
    out.squares = _mm_cvtsd_f64(total) + tail_squares;
    out.peak = std::sqrt(std::max(tail_top, _mm256_cvtss_f32(top)));
    return out;
}
#endif

using PieceLevels = PieceLevel (*)(const float*, int);

PieceLevels piece_levels_for(bool plain) {
#if defined(HALVENMOOR_STEM_AVX)
    if (!plain && __builtin_cpu_supports("avx")) return piece_level_avx;
#endif
    (void)plain;
    return piece_level_plain;
}

}  // namespace

PieceLevel piece_level(const float* samples, int count, bool plain) {
    return piece_levels_for(plain)(samples, count);
}

StemLevels::StemLevels(size_t machine_count)
    : levels_(piece_levels_for(false)), peak_(machine_count), block_peak_(machine_count),
      squares_(machine_count), block_squares_(machine_count) {}

void StemLevels::end_block(int count, bool output) {
    if (output) {
        for (size_t m = 0; m < peak_.size(); ++m) {
            peak_[m] = std::max(peak_[m], block_peak_[m]);
            squares_[m] += block_squares_[m];
        }
        frames_ += static_cast<uint64_t>(count);
    }
    std::fill(block_peak_.begin(), block_peak_.end(), 0.0f);
    std::fill(block_squares_.begin(), block_squares_.end(), 0.0);
}

double StemLevels::peak_dbfs(size_t slot) const {
    // NaN compares false with everything, so a stem with NaN shows it only through its RMS.
    return to_db(double{peak_[slot]} * kStemScale);
}

double StemLevels::rms_dbfs(size_t slot) const {
    if (frames_ == 0) return kMinusInfinity;
    const double mean = squares_[slot] / (2.0 * static_cast<double>(frames_));
    return to_db(std::sqrt(mean) * kStemScale);
}

CycleClock::CycleClock() : start_cycles_(read_cycle_counter()), start_ns_(now_ns()) {}

void CycleClock::stop() {
    const double cycles = read_cycle_counter() - start_cycles_;
    const int64_t ns = now_ns() - start_ns_;
    seconds_ = static_cast<double>(ns) * 1e-9;
    if (cycles > 0.0 && ns > 0) ns_per_cycle_ = static_cast<double>(ns) / cycles;
}

RenderReport make_report(const Song& song, const std::vector<std::string>& names,
                         const LoudnessMeter& loudness, const StemLevels& stems,
                         const CycleClock& clock, uint64_t rendered_frames) {
    RenderReport r;
    r.length_seconds = static_cast<double>(loudness.frames()) / kSampleRate;
    r.integrated_lufs = loudness.integrated_lufs();
    r.loudness_range_lu = loudness.loudness_range_lu();
    r.true_peak_dbtp = loudness.true_peak_dbtp();
    r.sample_peak_dbfs = loudness.sample_peak_dbfs();
    r.clipped_samples = loudness.clipped_samples();
    r.render_seconds = clock.seconds();
    const double song_seconds = static_cast<double>(rendered_frames) / kSampleRate;
    r.realtime_factor = r.render_seconds > 0.0 ? song_seconds / r.render_seconds : 0.0;
    const double render_ns = r.render_seconds * 1e9;
    for (size_t i = 1; i < song.slots.size(); ++i) {
        const MachineSlot& slot = song.slots[i];
        MachineReport m;
        m.index = static_cast<int>(i);
        m.name = i < names.size() ? names[i] : std::to_string(i);
        m.type = std::string(machine_type_info(slot.type)->name);
        m.peak_dbfs = stems.peak_dbfs(i);
        m.rms_dbfs = stems.rms_dbfs(i);
        const double ns = slot.cycles * clock.ns_per_cycle();
        m.ns_per_frame = rendered_frames > 0 ? ns / static_cast<double>(rendered_frames) : 0.0;
        m.share = render_ns > 0.0 ? ns / render_ns : 0.0;
        r.machines.push_back(std::move(m));
    }
    return r;
}

std::string format_report(const RenderReport& r) {
    std::string out;
    char line[256];
    auto row = [&](const char* what, const std::string& value, const char* unit) {
        std::snprintf(line, sizeof line, "%-18s %10s %s\n", what, value.c_str(), unit);
        out += line;
    };
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", r.length_seconds);
    row("length", duration_text(r.length_seconds), (std::string("(") + number + " s)").c_str());
    row("integrated", level_text(r.integrated_lufs), "LUFS");
    row("loudness range", level_text(r.loudness_range_lu), "LU");
    row("true peak", level_text(r.true_peak_dbtp), "dBTP");
    row("sample peak", level_text(r.sample_peak_dbfs), "dBFS");
    row("at the rails", std::to_string(r.clipped_samples), "samples");
    std::snprintf(number, sizeof number, "%.1f", r.realtime_factor);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "x real time (%.2f s)", r.render_seconds);
    row("render speed", number, seconds);

    size_t name_width = 4;
    for (const MachineReport& m : r.machines) name_width = std::max(name_width, m.name.size());
    const int w = static_cast<int>(name_width);
    std::snprintf(line, sizeof line, "\n%5s  %-*s  %-9s  %9s  %8s  %8s  %6s\n", "index", w, "name",
                  "type", "peak dBFS", "RMS dBFS", "ns/frame", "share");
    out += line;
    for (const MachineReport& m : r.machines) {
        std::snprintf(line, sizeof line, "%5d  %-*s  %-9s  %9s  %8s  %8.1f  %5.1f%%\n", m.index, w,
                      m.name.c_str(), m.type.c_str(), level_text(m.peak_dbfs).c_str(),
                      level_text(m.rms_dbfs).c_str(), m.ns_per_frame, 100.0 * m.share);
        out += line;
    }
    return out;
}

std::string report_json(const RenderReport& r) {
    std::string out = "{\n";
    out += "  \"length_seconds\": " + json_number(r.length_seconds, 6) + ",\n";
    out += "  \"integrated_lufs\": " + json_number(r.integrated_lufs, 3) + ",\n";
    out += "  \"loudness_range_lu\": " + json_number(r.loudness_range_lu, 3) + ",\n";
    out += "  \"true_peak_dbtp\": " + json_number(r.true_peak_dbtp, 3) + ",\n";
    out += "  \"sample_peak_dbfs\": " + json_number(r.sample_peak_dbfs, 3) + ",\n";
    out += "  \"clipped_samples\": " + std::to_string(r.clipped_samples) + ",\n";
    out += "  \"realtime_factor\": " + json_number(r.realtime_factor, 3) + ",\n";
    out += "  \"machines\": [";
    for (size_t i = 0; i < r.machines.size(); ++i) {
        const MachineReport& m = r.machines[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"index\": " + std::to_string(m.index) + ", \"name\": " + json_string(m.name) +
               ", \"type\": " + json_string(m.type) +
               ", \"peak_dbfs\": " + json_number(m.peak_dbfs, 3) +
               ", \"rms_dbfs\": " + json_number(m.rms_dbfs, 3) +
               ", \"ns_per_frame\": " + json_number(m.ns_per_frame, 1) +
               ", \"share\": " + json_number(m.share, 4) + "}";
    }
    out += r.machines.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace halvenmoor::songtool
