#include "render_report.h"

#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <limits>
#include <new>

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
// The true peak is taken block by block, the meter first hearing the frames just before the
// block, more than its oversampling filter holds, so that the filter holds what it would hold
// in one pass over the whole output. A block's reading can only reach the largest
// sample of the block and of the frames that its filter still holds, times the filter's
// largest gain; blocks that cannot reach the peak already found are not measured.
constexpr size_t kPeakBlockFrames = 1024;
constexpr size_t kFilterFrames = 32;  // the frames an oversampled value may depend on, at most
constexpr size_t kPrimeFrames = 2 * kFilterFrames;
static_assert(kChunkFrames % kPeakBlockFrames == 0 && kPrimeFrames <= kPeakBlockFrames);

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

// How much a true-peak meter can raise the largest sample magnitude of the frames its filter
// holds: its oversampler is linear and each of its output values depends on the last few
// input frames only, so a lone sample of magnitude A, followed by silence, shows A |h| for
// the largest coefficient h of each delay; their sum bounds what any frames can read. Measured
// on the meter itself, which it leaves holding silence. Infinite when the response does not
// die within kFilterFrames (then every block is measured).
double oversampler_gain(Ebur128& meter) {
    const int16_t lone[2] = {16384, 0};
    const int16_t silence[2] = {0, 0};
    double sum = 0.0;
    for (size_t k = 0; k < kPrimeFrames; ++k) {
        meter.add(k == 0 ? lone : silence, 1);
        const double v = meter.last_true_peak() / 0.5;
        if (k >= kFilterFrames && v != 0.0) return std::numeric_limits<double>::infinity();
        sum += v;
    }
    // Room for the rounding of the filter's sums and of the values read above.
    return std::max(1.0, sum) * (1.0 + 1e-6);
}

}  // namespace

struct LoudnessMeter::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<const std::vector<int16_t>>> chunks;  // guarded by mutex
    size_t next_peak_chunk = 0;                                       // guarded by mutex
    bool closed = false;                                              // guarded by mutex
    double true_peak = 0.0;                                           // guarded by mutex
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

    double peak_so_far() {
        std::unique_lock lock(mutex);
        return true_peak;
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

    // Takes chunk after chunk and, in each, the blocks that can still raise the true peak,
    // loudest first.
    void measure_true_peaks() {
        Ebur128 meter(EBUR128_MODE_TRUE_PEAK);
        const double gain = oversampler_gain(meter) / 32768.0;
        const std::vector<int16_t> silence(2 * kPrimeFrames, 0);
        std::vector<std::pair<int, size_t>> blocks;  // reach, first frame in the chunk
        for (;;) {
            const std::vector<int16_t>* chunk = nullptr;
            const std::vector<int16_t>* before = nullptr;
            size_t c = 0;
            {
                std::unique_lock lock(mutex);
                c = next_peak_chunk++;
            }
            if (!wait_for(c, chunk, before)) return;
            const size_t frames = chunk->size() / 2;
            // What each block can read at most: the largest magnitude of its frames and of
            // the frames before it that its filter still holds.
            blocks.clear();
            for (size_t first = 0; first < frames; first += kPeakBlockFrames) {
                const size_t end = std::min(frames, first + kPeakBlockFrames);
                int reach = 0;
                const int16_t* from = nullptr;
                const int16_t* to = chunk->data() + 2 * end;
                if (first >= kFilterFrames)
                    from = chunk->data() + 2 * (first - kFilterFrames);
                else {
                    from = chunk->data();
                    if (before != nullptr)
                        for (const int16_t* p = before->data() + before->size() - 2 * kFilterFrames;
                             p < before->data() + before->size(); ++p)
                            reach = std::max(reach, std::abs(int{*p}));
                }
                for (const int16_t* p = from; p < to; ++p) reach = std::max(reach, std::abs(int{*p}));
                blocks.emplace_back(reach, first);
            }
            std::sort(blocks.begin(), blocks.end(), [](const auto& x, const auto& y) {
                return x.first != y.first ? x.first > y.first : x.second < y.second;
            });
            double peak = peak_so_far();
            for (const auto& [reach, first] : blocks) {
                if (reach * gain <= peak) break;
                if (first >= kPrimeFrames)
                    meter.add(chunk->data() + 2 * (first - kPrimeFrames), kPrimeFrames);
                else if (before != nullptr)  // full, as every chunk but the last
                    meter.add(before->data() + before->size() - 2 * kPrimeFrames, kPrimeFrames);
                else
                    meter.add(silence.data(), kPrimeFrames);
                meter.add(chunk->data() + 2 * first,
                          std::min(frames, first + kPeakBlockFrames) - first);
                peak = std::max(peak, meter.last_true_peak());
            }
            std::unique_lock lock(mutex);
            true_peak = std::max(true_peak, peak);
        }
    }
};

LoudnessMeter::LoudnessMeter(uint64_t shortterm_every) : shared_(std::make_unique<Shared>()) {
    filling_.reserve(2 * kChunkFrames);
    Shared& s = *shared_;
    s.workers.emplace_back([&s, this, shortterm_every] {
        s.measure_loudness(shortterm_every, integrated_, range_, shortterm_);
    });
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned peak_workers = std::min(6u, cores - 1);
    for (unsigned i = 0; i < peak_workers; ++i)
        s.workers.emplace_back([&s] { s.measure_true_peaks(); });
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
    int peak = peak_;
    uint64_t clipped = 0;
    for (int i = 0; i < 2 * count; ++i) {
        const int v = frames[i];
        clipped += v == 32767 || v == -32768;
        peak = std::max(peak, v < 0 ? -v : v);
    }
    peak_ = peak;
    clipped_ += clipped;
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
    true_peak_ = shared_->true_peak;
    shared_->chunks.clear();
}

double LoudnessMeter::true_peak_dbtp() const {
    return to_db(true_peak_);
}

double LoudnessMeter::sample_peak_dbfs() const {
    return to_db(peak_ / 32768.0);
}

void StemLevels::add(const BlockTap& tap, int first, int count) {
    // Independent lanes, so that neither the sums nor the maxima wait for each other.
    constexpr int kLanes = 8;
    const int samples = 2 * count;
    for (size_t m = 1; m < tap.machine_count(); ++m) {
        const float* p = tap.block(m) + 2 * first;
        float peak[kLanes] = {};
        double squares[kLanes] = {};
        int i = 0;
        for (; i + kLanes <= samples; i += kLanes)
            for (int j = 0; j < kLanes; ++j) {
                const float v = p[i + j];
                peak[j] = std::max(peak[j], std::fabs(v));
                squares[j] += double{v} * v;
            }
        for (; i < samples; ++i) {
            peak[0] = std::max(peak[0], std::fabs(p[i]));
            squares[0] += double{p[i]} * p[i];
        }
        for (int j = 0; j < kLanes; ++j) {
            peak_[m] = std::max(peak_[m], peak[j]);
            squares_[m] += squares[j];
        }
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
