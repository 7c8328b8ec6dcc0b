#include "render_report.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <numbers>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// Frames per chunk that the loudness worker measures (about 0.19 s).
constexpr size_t kChunkFrames = 8192;
// The true peak: libebur128 measures it on the blocks of the output where it can lie. To find
// them, the peak workers run a copy of the meter's oversampler (a 49-tap Hann-windowed sinc
// interpolating by 4) over each chunk, after checking on the meter itself that the copy reads
// what it reads, and keep each block's largest value. The meter then hears the blocks with
// the largest values, each after the frames just before it (more than its filter holds, so
// that the filter holds what it would hold in one pass over the whole output), until no block
// is left whose value could exceed the peak it has read.
constexpr size_t kPeakBlockFrames = 32;
constexpr size_t kPrimeFrames = 16;
static_assert(kChunkFrames % kPeakBlockFrames == 0 && kPrimeFrames <= kPeakBlockFrames);
// How far the copy's values may lie from the meter's (16-bit units): the float rounding of
// the sums; the check allows a quarter of it.
constexpr float kScreenSlack = 1.0f;

// One libebur128 meter of two channels at the song's rate.
class Ebur128 {
  public:
    explicit Ebur128(int mode) : state_(ebur128_init(2, kSampleRate, mode)) {
        if (state_ == nullptr) throw std::bad_alloc();
    }
    ~Ebur128() { ebur128_destroy(&state_); }
    Ebur128(const Ebur128&) = delete;
    Ebur128& operator=(const Ebur128&) = delete;
    ebur128_state* get() const { return state_; }
    void add(const int16_t* frames, size_t count) {
        if (count > 0) ebur128_add_frames_short(state_, frames, count);
    }
    // The true peak of the frames of the last add (1.0 = full scale), both channels.
    double last_true_peak() const {
        double peak = 0.0;
        for (unsigned ch = 0; ch < 2; ++ch) {
            double v = 0.0;
            if (ebur128_prev_true_peak(state_, ch, &v) == EBUR128_SUCCESS) peak = std::max(peak, v);
        }
        return peak;
    }

  private:
    ebur128_state* state_;
};

// The oversampler: phase p of frame n is the sum over taps j = p, p + 4, ... of
// h[j] x[n - j / 4].
class Oversampler {
  public:
    static constexpr int kTaps = 49;
    static constexpr int kFactor = 4;
    static constexpr int kHistory = (kTaps - 1) / kFactor;  // frames before n that it reads
    static_assert(kPrimeFrames > kHistory);

    Oversampler() {
        for (int j = 0; j < kTaps; ++j) {
            const double m = j - (kTaps - 1) / 2.0;
            const double x = m * std::numbers::pi / kFactor;
            double c = std::abs(m) > 1e-6 ? std::sin(x) / x : 1.0;
            c *= 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * j / (kTaps - 1)));
            if (std::abs(c) > 1e-6) taps_[j % kFactor].push_back({j / kFactor, static_cast<float>(c)});
        }
        for (const auto& phase : taps_) {
            double sum = 0.0;
            for (const Tap& t : phase) sum += std::abs(double{t.coefficient});
            gain_ = std::max(gain_, sum);
        }
        gain_ *= 1.0 + 1e-5;  // room for the float rounding of the sums
    }

    // The most that run() gives relative to the largest magnitude of the frames it reads.
    double gain() const { return gain_; }

    // The largest magnitude, over both channels and the phases and the frame itself, of each
    // frame n of `count` (interleaved stereo, after kHistory frames of `history`, all as
    // floats) into `largest[n]`, which it raises.
    void run(const float* history_and_frames, size_t count, std::vector<float>& largest) {
        largest.assign(count, 0.0f);
        channel_.assign(kHistory + count + kLanes, 0.0f);
        for (int ch = 0; ch < 2; ++ch) {
            for (size_t i = 0; i < kHistory + count; ++i) channel_[i] = history_and_frames[2 * i + ch];
            const float* x = channel_.data() + kHistory;  // x[n - d] for d <= kHistory
            for (size_t n = 0; n < count; n += kLanes) {
                float top[kLanes];
                largest_of_lanes(x + n, top);
                for (size_t l = 0; l < kLanes && n + l < count; ++l)
                    largest[n + l] = std::max(largest[n + l], top[l]);
            }
        }
    }

  private:
    static constexpr size_t kLanes = 8;

    // For frames x[0 .. kLanes): the largest magnitude of the frame and of its phases.
    void largest_of_lanes(const float* x, float* top) const {
#if defined(__SSE2__)
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128 top_low = _mm_andnot_ps(sign, _mm_loadu_ps(x));
        __m128 top_high = _mm_andnot_ps(sign, _mm_loadu_ps(x + 4));
        for (const auto& phase : taps_) {
            __m128 low = _mm_setzero_ps();
            __m128 high = _mm_setzero_ps();
            for (const Tap& t : phase) {
                const __m128 c = _mm_set1_ps(t.coefficient);
                low = _mm_add_ps(low, _mm_mul_ps(c, _mm_loadu_ps(x - t.delay)));
                high = _mm_add_ps(high, _mm_mul_ps(c, _mm_loadu_ps(x - t.delay + 4)));
            }
            top_low = _mm_max_ps(_mm_andnot_ps(sign, low), top_low);
            top_high = _mm_max_ps(_mm_andnot_ps(sign, high), top_high);
        }
        _mm_storeu_ps(top, top_low);
        _mm_storeu_ps(top + 4, top_high);
#else
        for (size_t l = 0; l < kLanes; ++l) top[l] = std::fabs(x[l]);
        for (const auto& phase : taps_) {
            float sum[kLanes] = {};
            for (const Tap& t : phase)
                for (size_t l = 0; l < kLanes; ++l) sum[l] += t.coefficient * (x - t.delay)[l];
            for (size_t l = 0; l < kLanes; ++l) top[l] = std::max(top[l], std::fabs(sum[l]));
        }
#endif
    }

    struct Tap {
        int delay;
        float coefficient;
    };
    std::array<std::vector<Tap>, kFactor> taps_;
    double gain_ = 1.0;
    std::vector<float> channel_;
};

// Whether the copy reads what the meter reads: frame after frame of a pseudo-random signal,
// the meter's reading of that one frame against the copy's. It leaves the meter holding that
// signal.
bool oversampler_matches(Ebur128& meter, Oversampler& copy) {
    constexpr size_t kFrames = 96;
    const size_t h = Oversampler::kHistory;
    std::vector<int16_t> signal(2 * (h + kFrames), 0);
    uint32_t seed = 12345;
    for (size_t i = 2 * h; i < signal.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        signal[i] = static_cast<int16_t>(seed >> 16);
    }
    std::vector<float> as_float(signal.begin(), signal.end());
    std::vector<float> largest;
    copy.run(as_float.data(), kFrames, largest);
    for (size_t n = 0; n < kFrames; ++n) {
        meter.add(&signal[2 * (h + n)], 1);
        if (std::abs(meter.last_true_peak() * 32768.0 - largest[n]) > kScreenSlack / 4) return false;
    }
    return true;
}

}  // namespace

struct LoudnessMeter::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<const std::vector<int16_t>>> chunks;  // guarded by mutex
    size_t next_peak_chunk = 0;                                       // guarded by mutex
    bool closed = false;                                              // guarded by mutex
    // Each peak block's largest value of the copy, by its index.
    std::vector<float> block_values;  // guarded by mutex
    std::unique_ptr<Ebur128> peak_meter;  // set by the first peak worker before it screens
    bool copy_matches = false;            // ditto
    std::vector<std::thread> workers;

    // The chunk `c` once it is published, with the one before it; false when none comes.
    bool wait_for(size_t c, const std::vector<int16_t>*& chunk,
                  const std::vector<int16_t>*& before) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return c < chunks.size() || closed; });
        if (c >= chunks.size()) return false;
        chunk = chunks[c].get();
        before = c > 0 ? chunks[c - 1].get() : nullptr;
        return true;
    }

    void measure_loudness(uint64_t shortterm_every, double& integrated, double& range,
                          std::vector<double>& shortterm) {
        Ebur128 meter(EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
        uint64_t frames = 0;
        const std::vector<int16_t>* chunk = nullptr;
        const std::vector<int16_t>* before = nullptr;
        for (size_t c = 0; wait_for(c, chunk, before); ++c) {
            const int16_t* p = chunk->data();
            uint64_t left = chunk->size() / 2;
            while (left > 0) {
                // Cut where a short-term reading falls due.
                const uint64_t due =
                    shortterm_every > 0 ? shortterm_every - frames % shortterm_every : left;
                const uint64_t piece = std::min(due, left);
                meter.add(p, piece);
                frames += piece;
                p += 2 * piece;
                left -= piece;
                if (shortterm_every > 0 && frames % shortterm_every == 0) {
                    double lufs = kMinusInfinity;
                    ebur128_loudness_shortterm(meter.get(), &lufs);
                    shortterm.push_back(lufs);
                }
            }
        }
        if (ebur128_loudness_global(meter.get(), &integrated) != EBUR128_SUCCESS)
            integrated = kMinusInfinity;
        if (ebur128_loudness_range(meter.get(), &range) != EBUR128_SUCCESS) range = 0.0;
    }

    // Runs the copy of the oversampler over chunk after chunk.
    void screen_true_peaks(bool first_worker) {
        Oversampler copy;
        if (first_worker) {
            auto meter = std::make_unique<Ebur128>(EBUR128_MODE_TRUE_PEAK);
            copy_matches = oversampler_matches(*meter, copy);
            peak_meter = std::move(meter);
        }
        const size_t h = Oversampler::kHistory;
        std::vector<float> frames, largest, values;
        std::vector<std::pair<float, size_t>> order;  // reach, block
        for (;;) {
            const std::vector<int16_t>* chunk = nullptr;
            const std::vector<int16_t>* before = nullptr;
            size_t c = 0;
            {
                std::unique_lock lock(mutex);
                c = next_peak_chunk++;
            }
            if (!wait_for(c, chunk, before)) return;
            const size_t count = chunk->size() / 2;
            frames.assign(2 * h, 0.0f);
            if (before != nullptr) frames.assign(before->end() - 2 * h, before->end());
            frames.insert(frames.end(), chunk->begin(), chunk->end());
            // Loudest blocks first; a block whose frames (and those its value reads before it)
            // cannot reach the largest value found in the chunk keeps that bound as its value.
            const size_t blocks = (count + kPeakBlockFrames - 1) / kPeakBlockFrames;
            values.assign(blocks, 0.0f);
            order.clear();
            for (size_t b = 0; b < blocks; ++b) {
                const size_t end = std::min(count, (b + 1) * kPeakBlockFrames);
                float reach = 0.0f;
                for (size_t i = 2 * b * kPeakBlockFrames; i < 2 * (h + end); ++i)
                    reach = std::max(reach, std::fabs(frames[i]));
                order.emplace_back(reach, b);
            }
            std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
                return x.first != y.first ? x.first > y.first : x.second < y.second;
            });
            float best = 0.0f;
            for (const auto& [reach, b] : order) {
                const auto bound = static_cast<float>(reach * copy.gain());
                if (bound <= best) {
                    values[b] = bound;
                    continue;
                }
                const size_t first = b * kPeakBlockFrames;
                copy.run(frames.data() + 2 * first, std::min(count - first, kPeakBlockFrames), largest);
                values[b] = *std::max_element(largest.begin(), largest.end());
                best = std::max(best, values[b]);
            }
            std::unique_lock lock(mutex);
            const size_t first = c * (kChunkFrames / kPeakBlockFrames);
            if (block_values.size() < first + values.size())
                block_values.resize(first + values.size(), 0.0f);
            std::copy(values.begin(), values.end(), block_values.begin() + first);
        }
    }

    // After the workers: the meter's true peak of the `frames` frames.
    double measure_true_peak(uint64_t frames, int sample_peak) {
        // Silence reads 0 through any filter.
        if (sample_peak == 0 || peak_meter == nullptr) return 0.0;
        Ebur128& meter = *peak_meter;
        const std::vector<int16_t> silence(2 * kPrimeFrames, 0);
        if (!copy_matches) {  // the whole output in one pass
            meter.add(silence.data(), kPrimeFrames);
            double peak = 0.0;
            for (const auto& chunk : chunks) {
                meter.add(chunk->data(), chunk->size() / 2);
                peak = std::max(peak, meter.last_true_peak());
            }
            return peak;
        }
        // The blocks that can hold the peak: none reads more than its value and the slack,
        // and the meter reads at least the largest value less the slack.
        const float top = *std::max_element(block_values.begin(), block_values.end());
        std::vector<size_t> candidates;
        for (size_t b = 0; b < block_values.size(); ++b)
            if (block_values[b] + kScreenSlack > top - kScreenSlack) candidates.push_back(b);
        std::sort(candidates.begin(), candidates.end(), [&](size_t x, size_t y) {
            return block_values[x] != block_values[y] ? block_values[x] > block_values[y] : x < y;
        });
        const auto frame_at = [&](uint64_t f) {
            return chunks[f / kChunkFrames]->data() + 2 * (f % kChunkFrames);
        };
        double peak = 0.0;
        for (const size_t b : candidates) {
            if (block_values[b] + kScreenSlack <= peak * 32768.0) break;
            const uint64_t first = uint64_t{b} * kPeakBlockFrames;
            // The frames before a block lie in the block before it, so in one chunk.
            meter.add(first == 0 ? silence.data() : frame_at(first - kPrimeFrames), kPrimeFrames);
            meter.add(frame_at(first), std::min<uint64_t>(kPeakBlockFrames, frames - first));
            peak = std::max(peak, meter.last_true_peak());
        }
        return peak;
    }
};

LoudnessMeter::LoudnessMeter(uint64_t shortterm_every) : shared_(std::make_unique<Shared>()) {
    filling_.reserve(2 * kChunkFrames);
    Shared& s = *shared_;
    s.workers.emplace_back([&s, this, shortterm_every] {
        s.measure_loudness(shortterm_every, integrated_, range_, shortterm_);
    });
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned peak_workers = std::min(2u, cores - 1);
    for (unsigned i = 0; i < peak_workers; ++i)
        s.workers.emplace_back([&s, i] { s.screen_true_peaks(i == 0); });
}

LoudnessMeter::~LoudnessMeter() {
    finish();
}

void LoudnessMeter::publish_chunk() {
    auto chunk = std::make_unique<const std::vector<int16_t>>(std::move(filling_));
    filling_ = {};
    filling_.reserve(2 * kChunkFrames);
    {
        std::unique_lock lock(shared_->mutex);
        shared_->chunks.push_back(std::move(chunk));
    }
    shared_->changed.notify_all();
}

void LoudnessMeter::add(const int16_t* frames, int count) {
    // Independent lanes: the largest and the smallest sample, and the samples at the rails.
    constexpr int kLanes = 8;
    int peak[kLanes] = {};
    int rails[kLanes] = {};
    const int samples = 2 * count;
    int i = 0;
#if defined(__SSE2__)
    {
        __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
        __m128i at_rails = _mm_setzero_si128();  // minus the count; a lane counts < 32768
        const __m128i high = _mm_set1_epi16(32767), low = _mm_set1_epi16(-32768);
        for (int pieces = 0; i + kLanes <= samples; i += kLanes) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + i));
            top = _mm_max_epi16(top, v);
            bottom = _mm_min_epi16(bottom, v);
            at_rails = _mm_add_epi16(
                at_rails, _mm_or_si128(_mm_cmpeq_epi16(v, high), _mm_cmpeq_epi16(v, low)));
            if (++pieces == 32767) {  // before a lane's count could wrap
                int16_t counts[kLanes];
                _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), at_rails);
                for (int l = 0; l < kLanes; ++l) rails[l] -= counts[l];
                at_rails = _mm_setzero_si128();
                pieces = 0;
            }
        }
        int16_t tops[kLanes], bottoms[kLanes], counts[kLanes];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tops), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bottoms), bottom);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), at_rails);
        for (int l = 0; l < kLanes; ++l) {
            peak[l] = std::max(int{tops[l]}, -int{bottoms[l]});
            rails[l] -= counts[l];
        }
    }
#else
    for (; i + kLanes <= samples; i += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            const int v = frames[i + l];
            rails[l] += (v == 32767) | (v == -32768);
            peak[l] = std::max(peak[l], v < 0 ? -v : v);
        }
#endif
    for (; i < samples; ++i) {
        const int v = frames[i];
        rails[0] += (v == 32767) | (v == -32768);
        peak[0] = std::max(peak[0], v < 0 ? -v : v);
    }
    for (int l = 0; l < kLanes; ++l) {
        peak_ = std::max(peak_, peak[l]);
        clipped_ += static_cast<uint64_t>(rails[l]);
    }
    frames_ += static_cast<uint64_t>(count);
    while (count > 0) {
        const size_t room = kChunkFrames - filling_.size() / 2;
        const size_t piece = std::min(room, static_cast<size_t>(count));
        filling_.insert(filling_.end(), frames, frames + 2 * piece);
        frames += 2 * piece;
        count -= static_cast<int>(piece);
        if (filling_.size() == 2 * kChunkFrames) publish_chunk();
    }
}

void LoudnessMeter::finish() {
    if (finished_) return;
    finished_ = true;
    if (!filling_.empty()) publish_chunk();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
    for (std::thread& t : shared_->workers) t.join();
    true_peak_ = shared_->measure_true_peak(frames_, peak_);
    shared_->chunks.clear();
}

double LoudnessMeter::true_peak_dbtp() const {
    return to_db(true_peak_);
}

double LoudnessMeter::sample_peak_dbfs() const {
    return to_db(peak_ / 32768.0);
}

void StemLevels::add(const BlockTap& tap, int first, int count) {
    // Independent float lanes, so that neither the sums nor the maxima wait for each other. A
    // lane sums at most a block's 2 x 128 / 8 squares before they go into the double total:
    // their rounding stays below 1e-5 dB. A NaN sample never becomes the peak.
    constexpr int kLanes = 8;
    const int samples = 2 * count;
    for (size_t m = 1; m < tap.machine_count(); ++m) {
        const float* p = tap.block(m) + 2 * first;
        float peak[kLanes] = {};
        float squares[kLanes] = {};
        int i = 0;
#if defined(__SSE2__)
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128 peak_low = _mm_setzero_ps(), peak_high = _mm_setzero_ps();
        __m128 squares_low = _mm_setzero_ps(), squares_high = _mm_setzero_ps();
        for (; i + kLanes <= samples; i += kLanes) {
            const __m128 low = _mm_loadu_ps(p + i);
            const __m128 high = _mm_loadu_ps(p + i + 4);
            peak_low = _mm_max_ps(_mm_andnot_ps(sign, low), peak_low);
            peak_high = _mm_max_ps(_mm_andnot_ps(sign, high), peak_high);
            squares_low = _mm_add_ps(squares_low, _mm_mul_ps(low, low));
            squares_high = _mm_add_ps(squares_high, _mm_mul_ps(high, high));
        }
        _mm_storeu_ps(peak, peak_low);
        _mm_storeu_ps(peak + 4, peak_high);
        _mm_storeu_ps(squares, squares_low);
        _mm_storeu_ps(squares + 4, squares_high);
#else
        for (; i + kLanes <= samples; i += kLanes)
            for (int j = 0; j < kLanes; ++j) {
                const float v = p[i + j];
                peak[j] = std::max(peak[j], std::fabs(v));
                squares[j] += v * v;
            }
#endif
        for (; i < samples; ++i) {
            peak[0] = std::max(peak[0], std::fabs(p[i]));
            squares[0] += p[i] * p[i];
        }
        double sum = 0.0;
        for (int j = 0; j < kLanes; ++j) {
            peak_[m] = std::max(peak_[m], peak[j]);
            sum += squares[j];
        }
        squares_[m] += sum;
    }
    frames_ += static_cast<uint64_t>(count);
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
