/*
 * Draws a song as one SVG string and gathers the stem levels that shade it. LevelTrack::add sums
 * squared samples into buckets while audio is rendered, so it has to be fed before plot_svg reads
 * the levels back. plot_svg replays the sequence through arrange to get plays and mutes in ticks,
 * and a TempoMap turns those ticks into frames. Horizontal positions are proportional to frames,
 * which lets bars, blocks, level cells, clock labels and the loudness curve share one axis. Level
 * cells and loudness readings also share the bucket length.
 */
#include "song_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "player/machine_types.h"
#include "machine_api/song_timing.h"
#include "song_length.h"
#include "stem_writer.h"

namespace halvenmoor::songtool {
namespace {

// The picture's layout, in SVG user units (pixels).
constexpr double kWidth = 1400.0;
constexpr double kLabelWidth = 170.0;  // lane names on the left
constexpr double kRightMargin = 24.0;
// 1400 - 170 - 24 = 1206 px for the time axis.
constexpr double kPlotWidth = kWidth - kLabelWidth - kRightMargin;
constexpr double kTop = 64.0;  // the first lane's top, below the title and the bar numbers
constexpr double kLaneHeight = 26.0;
constexpr double kLaneGap = 4.0;
constexpr double kLoudnessHeight = 150.0;
// Stem levels from this many dB below full scale up to full scale shade a lane.
constexpr double kLevelFloorDb = 60.0;
// Over the 60 dB range, one shade step is 5 dB.
constexpr int kShades = 12;
constexpr double kCellPx = 3.0;  // the width of one level cell

// Makes text fit for both XML content and quoted attributes. The unsigned comparison matters:
// bytes of multi-byte UTF-8 characters are 0x80 and above, and would count as negative, and be
// dropped, where char is signed. Tabs and newlines are dropped with the other control characters.
std::string escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) >= 0x20) out += c;
        }
    }
    return out;
}

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// For opacities: neighbouring shades differ by only 0.0375, which one decimal would merge.
std::string num2(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// Whole seconds, cut and not rounded: 125.7 gives 2:05. The tiny offset keeps a value that
// rounding error left just under a whole second from showing the second before.
std::string clock_text(double seconds) {
    const auto s = static_cast<long long>(std::floor(seconds + 1e-9));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// The lane colour of a machine type: generators, filters, dynamics, delays.
const char* type_colour(uint8_t type) {
    switch (static_cast<MachineType>(type)) {
        case MachineType::fungus: return "#3d6fe0";
        case MachineType::samplegen: return "#e8772e";
        case MachineType::parameq:
        case MachineType::pfilter:
        case MachineType::sreverb: return "#1f9e8f";
        case MachineType::scomp:
        case MachineType::scompII:
        case MachineType::slimit:
        case MachineType::sdist: return "#c9406b";
        case MachineType::vardelay:
        case MachineType::zdelay:
        case MachineType::span: return "#8a5ad8";
        default: return "#6b7280";
    }
}

// A pattern play on one pattern slot: ticks [begin, end).
struct Play {
    uint64_t begin;
    // Starts as the pattern's full length, clamped to the end tick, and moves earlier when a later
    // event cuts the play.
    uint64_t end;
    int pattern;
    int slot;
};

struct Lane {
    std::vector<Play> plays;
    std::vector<std::pair<uint64_t, uint64_t>> muted;  // tick stretches
    int slots = 1;                                     // pattern slots that the sequence uses
};

// Follows the sequence as the sequencer performs it: events in tick order, track after
// track; a play runs for its pattern's rows unless a later play or stop on its slot cuts it,
// and unmutes its machine.
std::vector<Lane> arrange(const Song& song) {
    // Lanes are indexed by machine, so lanes[0] is the master and every machine has an entry even
    // if nothing plays on it.
    std::vector<Lane> lanes(song.slots.size());
    struct Event {
        uint64_t tick;
        size_t track;
        size_t index;
    };
    std::vector<Event> events;
    for (size_t t = 0; t < song.sequence_tracks.size(); ++t) {
        const SequenceTrack& track = song.sequence_tracks[t];
        Lane& lane = lanes[track.machine_index];
        // pattern_slot counts from 0, so a track on slot 1 makes the lane two rows high.
        lane.slots = std::max(lane.slots, track.pattern_slot + 1);
        for (size_t i = 0; i < track.events.size(); ++i) {
            const uint64_t tick = static_cast<uint32_t>(track.events[i].tick);
            if (tick < song.end_tick) events.push_back({tick, t, i});
        }
    }
    // Being stable, the sort keeps events of one track on the same tick in their stored order, so
    // the later one still acts last.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });
    // The play still open on each machine and pattern slot, -1 for none. Indexes are kept because
    // pointers into plays would dangle when push_back reallocates.
    std::vector<std::array<int, kPatternSlots>> open(song.slots.size());  // index into plays
    for (auto& o : open) o.fill(-1);
    // Mute state belongs to the machine, not to a pattern slot: a play on either slot ends it. -1
    // means not muted.
    std::vector<int64_t> muted_since(song.slots.size(), -1);
    for (const Event& e : events) {
        const SequenceTrack& track = song.sequence_tracks[e.track];
        const uint32_t value = static_cast<uint32_t>(track.events[e.index].value);
        const size_t m = track.machine_index;
        Lane& lane = lanes[m];
        int& current = open[m][track.pattern_slot];
        // Value 0 mutes. A second mute keeps the first start tick, and the open play is left
        // running, so its block continues under the hatching.
        if (value == 0) {
            if (muted_since[m] < 0) muted_since[m] = static_cast<int64_t>(e.tick);
            continue;
        }
        // 1 stops and 16 or more plays pattern value - 16; both close what is open on the slot.
        // Values 2 to 15 change nothing.
        if (value == 1 || value >= 16) {
            if (current >= 0) {
                Play& p = lane.plays[current];
                // The minimum matters because the play may have run out already. A 16-row play
                // from tick 0 becomes 0 to 8 if cut at 8, but stays 0 to 16 if the next event
                // comes at 64.
                p.end = std::min(p.end, e.tick);
                current = -1;
            }
        }
        if (value >= 16) {
            const size_t pattern = value - 16;
            const uint64_t rows = song.slots[m].patterns[pattern].row_count;
            lane.plays.push_back({e.tick, std::min<uint64_t>(e.tick + rows, song.end_tick),
                                  static_cast<int>(pattern), track.pattern_slot});
            current = static_cast<int>(lane.plays.size()) - 1;
            if (muted_since[m] >= 0) {
                // A mute and a play on the same tick would give an empty stretch, so none is
                // stored.
                if (static_cast<uint64_t>(muted_since[m]) < e.tick)
                    lane.muted.push_back({static_cast<uint64_t>(muted_since[m]), e.tick});
                muted_since[m] = -1;
            }
        }
    }
    // Machines that nothing unmuted stay hatched up to the end tick.
    for (size_t m = 0; m < lanes.size(); ++m)
        if (muted_since[m] >= 0 && static_cast<uint64_t>(muted_since[m]) < song.end_tick)
            lanes[m].muted.push_back({static_cast<uint64_t>(muted_since[m]), song.end_tick});
    return lanes;
}

// A step for axis labels from `choices` that keeps labels at least `min_px` apart.
double label_step(const std::vector<double>& choices, double px_per_unit, double min_px) {
    // Choices must ascend for the first fit to be the smallest. At 10 px per unit with 26 px
    // wanted, 1 and 2 give 10 and 20 px, so 4 is taken; if none fits, the last one is used.
    for (const double c : choices)
        if (c * px_per_unit >= min_px) return c;
    return choices.back();
}

}  // namespace

// A bucket length of 0 is raised to 1, since add divides by it.
LevelTrack::LevelTrack(size_t machine_count, uint64_t bucket_frames)
    : bucket_frames_(std::max<uint64_t>(1, bucket_frames)), squares_(machine_count) {}

// frames_ is the only record of song position, so calls must come in playing order and without
// gaps. A block may straddle buckets, which is why the bucket is worked out anew for each frame.
void LevelTrack::add(const BlockTap& tap, int first, int count) {
    for (int i = 0; i < count; ++i) {
        const size_t bucket = static_cast<size_t>(frames_ / bucket_frames_);
        for (size_t m = 1; m < squares_.size() && m < tap.machine_count(); ++m) {
            if (squares_[m].size() <= bucket) squares_[m].resize(bucket + 1, 0.0);
            // Samples are interleaved stereo, so frame n starts at float 2 * n; both channels go
            // into one sum.
            const float* p = tap.block(m) + 2 * (first + i);
            squares_[m][bucket] += double{p[0]} * p[0] + double{p[1]} * p[1];
        }
        // The master gets no energy here, but its row still grows with time because buckets()
        // reads its size.
        if (!squares_.empty() && squares_[0].size() <= bucket) squares_[0].resize(bucket + 1, 0.0);
        ++frames_;
    }
}

double LevelTrack::rms_dbfs(size_t slot, size_t b, size_t e) const {
    if (slot >= squares_.size()) return -std::numeric_limits<double>::infinity();
    // A machine that the tap did not cover has a shorter row, or an empty one, so the end is
    // clamped to what exists.
    e = std::min(e, squares_[slot].size());
    double sum = 0.0;
    for (size_t i = b; i < e; ++i) sum += squares_[slot][i];
    const uint64_t start = b * bucket_frames_;
    // The last bucket may be only partly filled, and counting it as full would make it read too
    // quiet. With 4410-frame buckets and 10000 frames so far, bucket 2 holds 10000 - 8820 = 1180
    // frames. The inner minimum stops the unsigned subtraction from wrapping when b lies past the
    // end.
    const uint64_t n = std::min<uint64_t>((e > b ? e - b : 0) * bucket_frames_,
                                          frames_ - std::min(frames_, start));
    // Silence and empty ranges give minus infinity, which callers must test with isfinite before
    // using it in a picture.
    if (n == 0 || sum <= 0.0) return -std::numeric_limits<double>::infinity();
    // Two samples per frame, hence the factor 2.
    const double mean = sum / (2.0 * static_cast<double>(n));
    return 20.0 * std::log10(std::sqrt(mean) * kStemScale);
}

// song.slots must hold at least the master, as lane 0 is read directly. Later elements paint over
// earlier ones in SVG, so the order in which strings are appended is also the layering.
std::string plot_svg(const Song& song, const PlotInput& in) {
    const TempoMap tempo(song);
    // At least one frame, so that an empty song does not divide by zero in x_frame.
    const double total = std::max<double>(1.0, static_cast<double>(tempo.length().frames));
    const double seconds = total / kSampleRate;
    auto x_frame = [&](double frame) { return kLabelWidth + kPlotWidth * frame / total; };
    // Going through frames means a tempo change makes bars wider or narrower while seconds stay
    // evenly spaced.
    auto x_tick = [&](uint64_t tick) {
        return x_frame(static_cast<double>(tempo.frame_at_tick(tick)));
    };
    const std::vector<Lane> lanes = arrange(song);

    // Which lanes to draw: every machine, and the master when the sequence plays its tempo
    // patterns.
    std::vector<size_t> shown;
    if (!lanes[0].plays.empty()) shown.push_back(0);
    for (size_t m = 1; m < song.slots.size(); ++m) shown.push_back(m);
    // Each lane takes 30 px with its gap. Ten lanes end at 64 + 300 = 364, the loudness box runs
    // from 398 to 548 and the picture is 582 px high; the 34 px between leave room for the clock
    // labels.
    const double lanes_bottom = kTop + static_cast<double>(shown.size()) * (kLaneHeight + kLaneGap);
    const double loud_top = lanes_bottom + 34.0;
    const double loud_bottom = loud_top + kLoudnessHeight;
    const double height = loud_bottom + 34.0;

    std::string s;
    s.reserve(1 << 20);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) + "\">\n";
    // The ids defined here are used further down: url(#muted) fills the hatched stretches and
    // url(#plot) clips the loudness curve.
    s += "<defs>\n"
         "<pattern id=\"muted\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#ffffff\" "
         "fill-opacity=\"0.55\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#55595f\" "
         "stroke-width=\"2\"/></pattern>\n"
         "<clipPath id=\"plot\"><rect x=\"" +
         num(kLabelWidth) + "\" y=\"0\" width=\"" + num(kPlotWidth) + "\" height=\"" +
         num(height) + "\"/></clipPath>\n</defs>\n";
    s += "<style>text{font-family:'DejaVu Sans',Helvetica,Arial,sans-serif;fill:#24292f}"
         ".small{font-size:10px}.label{font-size:12px}.block{font-size:10px;fill:#ffffff}"
         ".dim{fill:#6b7280}</style>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    // Title: the song, its length and loudness.
    std::string title = escape(in.title) + " \xe2\x80\x94 " + clock_text(seconds);
    // Without a finite integrated loudness the title ends after the length.
    if (std::isfinite(in.integrated_lufs)) title += ", " + num(in.integrated_lufs) + " LUFS integrated";
    s += "<text x=\"" + num(kLabelWidth) + "\" y=\"24\" style=\"font-size:16px;font-weight:bold\">" +
         title + "</text>\n";
    s += "<text class=\"small dim\" x=\"" + num(kLabelWidth) + "\" y=\"40\">blocks: pattern "
         "plays (two rows where a machine plays on two slots); hatched: muted; lane shade: the "
         "stem's RMS, " + std::to_string(static_cast<int>(-kLevelFloorDb)) +
         " to 0 dBFS; below: the master's short-term loudness (3 s window)</text>\n";

    // Bars: 4 x tpb ticks at the song's first tpb, numbered from 1.
    const uint64_t bar_ticks = 4u * std::max<uint32_t>(1, song.master_tpb());
    // Rounded up so that a partial last bar counts: 70 ticks at 16 per bar make 5 bars, the last
    // one 6 ticks long.
    const uint64_t bars = (song.end_tick + bar_ticks - 1) / bar_ticks;
    // The first bar's width stands for all of them when the label step is chosen, even if the
    // tempo changes later. The clamp covers songs shorter than one bar.
    const double px_per_bar = bars > 0 ? (x_tick(std::min<uint64_t>(bar_ticks, song.end_tick)) - kLabelWidth) : kPlotWidth;
    const double bar_step = label_step({1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}, px_per_bar, 26.0);
    // One line more than there are bars: the last falls on the end tick and gets no number. With a
    // step of 4 the numbers are 1, 5, 9 and so on.
    for (uint64_t b = 0; b <= bars; ++b) {
        const double x = x_tick(std::min(b * bar_ticks, static_cast<uint64_t>(song.end_tick)));
        const bool labelled = b % static_cast<uint64_t>(bar_step) == 0;
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(kTop - 6) + "\" x2=\"" + num(x) +
             "\" y2=\"" + num(loud_bottom) + "\" stroke=\"" + (labelled ? "#d0d4da" : "#eceef1") +
             "\" stroke-width=\"1\"/>\n";
        if (labelled && b < bars)
            s += "<text class=\"small dim\" x=\"" + num(x + 2) + "\" y=\"" + num(kTop - 10) +
                 "\">" + std::to_string(b + 1) + "</text>\n";
    }
    s += "<text class=\"small dim\" x=\"" + num(kLabelWidth - 8) + "\" y=\"" + num(kTop - 10) +
         "\" text-anchor=\"end\">bar</text>\n";

    // Lanes.
    const LevelTrack* levels = in.levels;
    for (size_t row = 0; row < shown.size(); ++row) {
        const size_t m = shown[row];
        const MachineSlot& slot = song.slots[m];
        const Lane& lane = lanes[m];
        const char* colour = type_colour(slot.type);
        const double y = kTop + static_cast<double>(row) * (kLaneHeight + kLaneGap);
        // A machine without a supplied name is labelled with its index.
        const std::string name = m < in.machine_names.size() ? in.machine_names[m] : std::to_string(m);
        s += "<g class=\"lane\" data-machine=\"" + escape(name) + "\">\n";
        s += "<text class=\"label\" x=\"" + num(kLabelWidth - 8) + "\" y=\"" + num(y + 12) +
             "\" text-anchor=\"end\">" + escape(name) + "</text>\n";
        s += "<text class=\"small dim\" x=\"" + num(kLabelWidth - 8) + "\" y=\"" + num(y + 23) +
             "\" text-anchor=\"end\">" + escape(std::string(machine_type_info(slot.type)->name)) +
             "</text>\n";
        s += "<rect x=\"" + num(kLabelWidth) + "\" y=\"" + num(y) + "\" width=\"" + num(kPlotWidth) +
             "\" height=\"" + num(kLaneHeight) + "\" fill=\"#f4f5f7\"/>\n";
        // The stem's level in cells of about kCellPx, runs of cells of one shade drawn as one.
        if (levels != nullptr && m > 0 && levels->buckets() > 0) {
            const double bucket = static_cast<double>(levels->bucket_frames());
            // Rounded down to whole buckets, but at least one. For 12060000 frames 3 px span 30000
            // frames, so with 4410-frame buckets a cell takes 6 of them; in a short song a single
            // bucket can be wider than 3 px.
            const size_t per_cell = std::max<size_t>(
                1, static_cast<size_t>(kCellPx * total / kPlotWidth / bucket));
            const size_t cells = (levels->buckets() + per_cell - 1) / per_cell;
            // Maps -60 to 0 dBFS onto 0 to 12, rounded to the nearest: -30 dB gives 0.5 * 12 + 0.5
            // = 6.5, so 6. Levels below -57.5 dB come out as 0.
            auto shade = [&](size_t c) {
                const double db = levels->rms_dbfs(m, c * per_cell, (c + 1) * per_cell);
                if (!std::isfinite(db)) return 0;
                return static_cast<int>(
                    std::clamp((db + kLevelFloorDb) / kLevelFloorDb, 0.0, 1.0) * kShades + 0.5);
            };
            size_t c = 0;
            while (c < cells) {
                const int level = shade(c);
                size_t e = c + 1;
                while (e < cells && shade(e) == level) ++e;
                // Shade 0 draws nothing, so the lane's background shows through.
                if (level > 0) {
                    const double x0 = x_frame(static_cast<double>(c * per_cell) * bucket);
                    // The last cell can reach past the song's end, so it is cut at the total.
                    const double x1 =
                        x_frame(std::min(total, static_cast<double>(e * per_cell) * bucket));
                    // The minimum width keeps a sliver from printing as 0.0. Opacity reaches 0.50
                    // at shade 12, below the 0.85 of the play blocks, so blocks stand out from the
                    // shading.
                    s += "<rect class=\"level\" x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" +
                         num(std::max(0.1, x1 - x0)) + "\" height=\"" + num(kLaneHeight) +
                         "\" fill=\"" + colour + "\" fill-opacity=\"" +
                         num2(0.05 + 0.45 * level / kShades) + "\"/>\n";
                }
                c = e;
            }
        }
        // Pattern plays, one row per pattern slot that the sequence uses.
        const double sub = (kLaneHeight - 4.0) / lane.slots;
        for (const Play& p : lane.plays) {
            const double x0 = x_tick(p.begin);
            const double x1 = x_tick(p.end);
            // One pixel is given up so that back-to-back plays look separate, but a very short
            // play still shows as 1 px.
            const double w = std::max(1.0, x1 - x0 - 1.0);
            const double py = y + 2.0 + sub * p.slot;
            const std::string label =
                m < in.pattern_names.size() && static_cast<size_t>(p.pattern) < in.pattern_names[m].size()
                    ? in.pattern_names[m][p.pattern]
                    : "p" + std::to_string(p.pattern);
            // The whole name and the play's stretch as the block's tooltip.
            s += "<rect class=\"play\" x=\"" + num(x0) + "\" y=\"" + num(py) + "\" width=\"" +
                 num(w) + "\" height=\"" + num(sub - 1.0) + "\" rx=\"3\" fill=\"" + colour +
                 "\" fill-opacity=\"0.85\" stroke=\"" + colour + "\"><title>" + escape(label) +
                 ", bar " + std::to_string(p.begin / bar_ticks + 1) + ", " +
                 position_text(tempo.frame_at_tick(p.begin)) + " to " +
                 position_text(tempo.frame_at_tick(p.end)) +
                 "</title></rect>\n";
            // About 6 px per character at 10 px: the label where it fits, cut where it does not.
            const size_t fits = static_cast<size_t>(std::max(0.0, (w - 6.0) / 6.0));
            // A row is 22 px high with one slot, 11 with two and about 7 with three, so text
            // appears for up to two slots. A 54 px block fits 8 characters: a 12-character name is
            // cut to 7 and an ellipsis. Escaping comes after the cut, so an entity is never split.
            if (fits >= 2 && sub >= 9.0) {
                std::string shown_label = label.size() <= fits ? label : label.substr(0, fits - 1) + "\xe2\x80\xa6";
                s += "<text class=\"block\" x=\"" + num(x0 + 4) + "\" y=\"" +
                     num(py + sub / 2.0 + 3.0) + "\">" + escape(shown_label) + "</text>\n";
            }
        }
        // Drawn after the plays so that the hatching lies over the blocks it silences.
        for (const auto& [from, to] : lane.muted) {
            const double x0 = x_tick(from);
            const double x1 = x_tick(to);
            s += "<rect class=\"muted\" x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" +
                 num(std::max(1.0, x1 - x0)) + "\" height=\"" + num(kLaneHeight) +
                 "\" fill=\"url(#muted)\"><title>muted</title></rect>\n";
        }
        s += "</g>\n";
    }

    // m:ss below the lanes.
    const double px_per_second = kPlotWidth / std::max(seconds, 1e-3);
    // A 240 s song has about 5 px per second, so 10 s would give 50 px and 15 s is chosen for the
    // 56 px wanted.
    const double time_step =
        label_step({1, 2, 5, 10, 15, 30, 60, 120, 300, 600}, px_per_second, 56.0);
    // The tolerance keeps a label that falls exactly on the end.
    for (double t = 0.0; t <= seconds + 1e-9; t += time_step) {
        const double x = x_frame(t * kSampleRate);
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(lanes_bottom) + "\" x2=\"" + num(x) +
             "\" y2=\"" + num(lanes_bottom + 5) + "\" stroke=\"#6b7280\"/>\n";
        s += "<text class=\"small dim\" x=\"" + num(x) + "\" y=\"" + num(lanes_bottom + 17) +
             "\" text-anchor=\"middle\">" + clock_text(t) + "</text>\n";
    }

    // The master's short-term loudness.
    // From 24 LU below the integrated loudness (or the quietest reading above that) to the
    // loudest reading, in steps of 6; quieter readings sit on the bottom line.
    double lo = -42.0, hi = -6.0;
    // Rounded down to the 6 LU grid: an integrated loudness of -14.3 gives -38.3, so -42.
    const double floor_lufs =
        std::isfinite(in.integrated_lufs) ? std::floor((in.integrated_lufs - 24.0) / 6.0) * 6.0
                                          : -60.0;
    // A loudest value still at -200 after the loop means no usable reading; the default range then
    // stays and the box says silent.
    double quietest = 0.0, loudest = -200.0;
    for (const double v : in.shortterm_lufs)
        if (std::isfinite(v)) {
            quietest = std::min(quietest, v);
            loudest = std::max(loudest, v);
        }
    if (loudest > -200.0) {
        // Readings from -33.5 to -9.2 with a floor of -42 give -36 to -6. The range is kept at
        // least 12 wide, so y_lufs never divides by zero.
        lo = std::max(floor_lufs, std::floor(quietest / 6.0) * 6.0);
        hi = std::max(lo + 12.0, std::ceil(loudest / 6.0) * 6.0);
    }
    // Out-of-range values are clamped to the box's edges. On a -36 to -6 scale, -21 lies 15 / 30 *
    // 150 = 75 px above the bottom.
    auto y_lufs = [&](double v) {
        return loud_bottom - (std::clamp(v, lo, hi) - lo) / (hi - lo) * kLoudnessHeight;
    };
    s += "<rect x=\"" + num(kLabelWidth) + "\" y=\"" + num(loud_top) + "\" width=\"" +
         num(kPlotWidth) + "\" height=\"" + num(kLoudnessHeight) +
         "\" fill=\"none\" stroke=\"#d0d4da\"/>\n";
    s += "<text class=\"label\" x=\"" + num(kLabelWidth - 8) + "\" y=\"" + num(loud_top + 12) +
         "\" text-anchor=\"end\">loudness</text>\n";
    s += "<text class=\"small dim\" x=\"" + num(kLabelWidth - 8) + "\" y=\"" + num(loud_top + 24) +
         "\" text-anchor=\"end\">short-term, LUFS</text>\n";
    for (double v = std::ceil(lo / 6.0) * 6.0; v <= hi + 1e-9; v += 6.0) {
        const double y = y_lufs(v);
        s += "<line x1=\"" + num(kLabelWidth) + "\" y1=\"" + num(y) + "\" x2=\"" +
             num(kLabelWidth + kPlotWidth) + "\" y2=\"" + num(y) + "\" stroke=\"#eceef1\"/>\n";
        s += "<text class=\"small dim\" x=\"" + num(kLabelWidth + kPlotWidth + 3) + "\" y=\"" +
             num(y + 3) + "\">" + std::to_string(static_cast<int>(std::lround(v))) + "</text>\n";
    }
    if (loudest <= -200.0)
        s += "<text class=\"label dim\" x=\"" + num(kLabelWidth + kPlotWidth / 2) + "\" y=\"" +
             num(loud_top + kLoudnessHeight / 2) + "\" text-anchor=\"middle\">silent</text>\n";
    if (std::isfinite(in.integrated_lufs)) {
        const double y = y_lufs(in.integrated_lufs);
        s += "<line x1=\"" + num(kLabelWidth) + "\" y1=\"" + num(y) + "\" x2=\"" +
             num(kLabelWidth + kPlotWidth) + "\" y2=\"" + num(y) +
             "\" stroke=\"#c9406b\" stroke-dasharray=\"6 4\"/>\n";
        s += "<text class=\"small\" x=\"" + num(kLabelWidth + 4) + "\" y=\"" + num(y - 4) +
             "\" style=\"fill:#c9406b\">integrated " + num(in.integrated_lufs) + " LUFS</text>\n";
    }
    // The curve needs the level track even though its values come from the input, because the
    // bucket length places each reading in time.
    if (levels != nullptr) {
        const double bucket = static_cast<double>(levels->bucket_frames());
        std::string points;
        // Writes the points gathered so far as one line and empties the buffer; an empty run
        // writes nothing.
        auto flush = [&] {
            if (points.empty()) return;
            // Clipping hides a last reading whose bucket ends after the song does.
            s += "<polyline clip-path=\"url(#plot)\" fill=\"none\" stroke=\"#24292f\" "
                 "stroke-width=\"1.5\" stroke-linejoin=\"round\" points=\"" + points + "\"/>\n";
            points.clear();
        };
        for (size_t i = 0; i < in.shortterm_lufs.size(); ++i) {
            const double v = in.shortterm_lufs[i];
            // A reading that is not finite ends the current line, so silence leaves a gap and is
            // not bridged by a stroke.
            if (!std::isfinite(v)) {
                flush();
                continue;
            }
            // A reading covers the 3 s before it; it is drawn where it is taken.
            points += num(x_frame(static_cast<double>(i + 1) * bucket)) + "," + num(y_lufs(v)) + " ";
        }
        // Writes the final run, which no later gap would trigger.
        flush();
    }
    s += "</svg>\n";
    return s;
}

}  // namespace halvenmoor::songtool
