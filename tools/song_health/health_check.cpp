/*
 * Renders a song offline, turns the machines' outputs and the finished master into figures, and
 * judges those figures against limits. measure_song attaches a HealthObserver to the decoded song;
 * during the render the observer gathers pieces of output per machine, and the render's block
 * callback folds them into running totals and measurement windows. judge then turns the figures
 * into pass or fail entries, and run_song_health prints them and picks the exit code.
 * compare_with_player is an optional step that runs a player as a child process and compares its
 * dump with the same render byte for byte.
 */
#include "health_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "machines/dynamics/slimit_machine.h"
#include "player/machine_factory.h"
#include "player/machine_types.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "tools/songtool/diagnostics.h"

namespace halvenmoor::health {
namespace {

// Frames by which a machine's output lags its input: the limiter's look-ahead. Every other
// effect answers in the same frame (its delays and reverb add to a dry path or are the
// change themselves).
int latency_of(uint8_t type) {
    return type == static_cast<uint8_t>(MachineType::slimit) ? SlimitMachine::kLookahead : 0;
}

bool is_source(uint8_t type) {
    return type == static_cast<uint8_t>(MachineType::fungus) ||
           type == static_cast<uint8_t>(MachineType::samplegen);
}

// Collects every machine's output per block, and for each effect the sum of its inputs as
// the graph mixed them (sources that are muted, silent or at gain 0 left out), then feeds
// the block to the machine's windows once the block is known to reach the output.
class HealthObserver final : public PieceObserver {
  public:
    // The slot table is sized once, here, so the song's slot list must be complete before the
    // observer is made. Slot 0 keeps its defaults, and the loops over the slots start at 1.
    explicit HealthObserver(Song& song) : song_(song), slots_(song.slots.size()) {
        for (size_t i = 1; i < song.slots.size(); ++i) {
            slots_[i].effect = !is_source(song.slots[i].type);
            slots_[i].windows = StemWindows(latency_of(song.slots[i].type));
        }
    }

    // Each call appends one piece behind what the block already holds, so a block may arrive in
    // several calls. The sources' buffers are read during the call, which is why they must already
    // hold the same piece when an effect reports its output.
    void machine_output(int slot_index, const float* buffer, int frames) override {
        Slot& s = slots_[slot_index];
        const MachineSlot& m = song_.slots[slot_index];
        // Buffers are interleaved stereo, so 64 frames are 128 samples, and a second piece in the
        // same block then starts at offset 128.
        const size_t at = s.stem.size(), samples = 2 * static_cast<size_t>(frames);
        // The new stretch starts as zeros, so a null buffer or a muted machine still takes up the
        // right length of silence.
        s.stem.resize(at + samples, 0.0f);
        if (buffer != nullptr) {
            // Counted before the mute test, so bad samples of a muted machine are reported too.
            for (size_t j = 0; j < samples; ++j)
                if (!std::isfinite(buffer[j])) ++s.pending_non_finite;
            // The mix leaves out a muted machine: what is heard of it is silence.
            if (!m.mute) std::copy(buffer, buffer + samples, s.stem.begin() + at);
        }
        // Only effects are compared with what went into them; a source needs no rebuilt input.
        if (!s.effect) return;
        s.input.resize(at + samples, 0.0f);
        float* input = s.input.data() + at;
        for (int c = 0; c < m.input_count; ++c) {
            const MachineSlot& source = song_.slots[m.input_indices[c]];
            const float gain = m.input_gains[c];
            if (source.mute || gain == 0.0f || source.eval_state != EvalState::sounding) continue;
            // Product and sum are formed in double and rounded to float once per source, so two
            // sources of 0.5 at gain 0.5 give 0.25 and then 0.5.
            for (size_t j = 0; j < samples; ++j)
                input[j] = static_cast<float>(input[j] + source.buffer[j] * double{gain});
        }
    }

    // The block of `frames` frames reached the output.
    void end_block(int frames) {
        // Collected pieces are padded or cut to exactly the block's length. A machine that
        // reported nothing becomes a stretch of zeros, which keeps the windows of all machines
        // aligned in time.
        const size_t samples = 2 * static_cast<size_t>(frames);
        for (size_t i = 1; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            s.stem.resize(samples, 0.0f);
            if (s.effect) s.input.resize(samples, 0.0f);
            s.windows.add(s.stem.data(), s.effect ? s.input.data() : nullptr, frames);
            for (float v : s.stem) {
                // One NaN or Inf would spoil the energy sum for the rest of the song, so such
                // samples are left out here and show up only in the non_finite count.
                if (!std::isfinite(v)) continue;
                s.peak = std::max(s.peak, double{std::abs(v)});
                s.energy += double{v} * v;
            }
            s.frames += static_cast<uint64_t>(frames);
            s.non_finite += s.pending_non_finite;
            s.pending_non_finite = 0;
            // Emptying both buffers resets the append offset that machine_output takes from the
            // stem's size. Without it the next block would land behind this one.
            s.stem.clear();
            s.input.clear();
        }
    }

    struct Slot {
        bool effect = false;
        std::vector<float> stem, input;  // this block's, interleaved
        StemWindows windows;
        // pending_non_finite belongs to the block in progress; end_block moves it into non_finite,
        // which covers the blocks that were closed.
        uint64_t pending_non_finite = 0, non_finite = 0, frames = 0;
        double peak = 0.0, energy = 0.0;
    };
    const std::vector<Slot>& slots() const { return slots_; }

  private:
    Song& song_;
    std::vector<Slot> slots_;
};

// Marks every machine from which a chain of connections leads to the master.
std::vector<bool> reaching_master(const Song& song) {
    std::vector<bool> reached(song.slots.size(), false);
    std::vector<int32_t> todo(song.master_inputs.begin(), song.master_inputs.end());
    while (!todo.empty()) {
        const int32_t i = todo.back();
        todo.pop_back();
        // Skips slot 0, indices outside the table and slots already marked. The last test also
        // ends the walk when connections form a loop or two paths share a source.
        if (i <= 0 || static_cast<size_t>(i) >= reached.size() || reached[i]) continue;
        reached[i] = true;
        for (int32_t source : song.slots[i].input_indices) todo.push_back(source);
    }
    return reached;
}

// Takes its own copy because it sorts. An even count averages the middle two, so {4, 1, 3, 2}
// gives 2.5; an empty list gives the dB floor.
double median(std::vector<double> v) {
    if (v.empty()) return power_db(0.0);
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Formats with fewer than three placeholders are fine, since printf-style functions ignore surplus
// arguments. The placeholders must be floating-point ones, and text beyond 159 characters is cut.
std::string format(const char* fmt, double a, double b = 0.0, double c = 0.0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

// A level in dB with its unit, or "silent" for the floor that stands for minus infinity.
std::string level(double db, const char* unit) {
    // The small margin lets a level count as the floor despite rounding in the logarithm.
    if (db <= power_db(0.0) + 1e-9) return std::string("silent (-inf ") + unit + ")";
    return format("%.1f ", db) + unit;
}

// 125.5 seconds gives 125 / 60 = 2 whole minutes and a rest of 5.5, printed as "2:05.5". The
// integer division drops the part minute.
std::string mm_ss(double seconds) {
    const int whole = static_cast<int>(seconds);
    return format("%.0f:%04.1f", whole / 60, seconds - 60 * (whole / 60));
}

// A file that cannot be opened gives an empty vector, not an error, so callers see it as zero
// bytes.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The order matters: machines are created before the render, and the stem figures are read from
// the observer only after the render has closed its blocks.
SongFigures measure_song(const songtool::LoadedSong& loaded, const Limits& limits) {
    const std::unique_ptr<Song> song = decode_song(loaded.stored);
    create_machines(*song);
    SongFigures f;
    const std::vector<bool> reached = reaching_master(*song);

    HealthObserver observer(*song);
    // The song holds a plain pointer to this local observer, so it is cleared again as soon as the
    // render returns.
    song->observer = &observer;
    f.wav = render_wav(*song, [&](int frames) { observer.end_block(frames); });
    song->observer = nullptr;

    // The render is taken as a 44-byte header followed by 4 bytes per frame, two 16-bit samples.
    // Measuring these bytes means the master is judged after the conversion to 16 bits, while the
    // stems are judged as floats.
    const size_t frames = (f.wav.size() - 44) / 4;
    std::vector<int16_t> samples(2 * frames);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(f.wav[44 + 2 * i] | (f.wav[45 + 2 * i] << 8));
    // The samples were joined low byte first: the bytes 0x34 0x12 make 0x1234, or 4660, and 0xFF
    // 0xFF make -1.
    f.master = measure_master(samples.data(), frames);

    // Indexed by machine type, so a slot's type must be below kMachineTypeCount.
    bool present[kMachineTypeCount] = {};
    for (size_t i = 1; i < song->slots.size(); ++i) {
        const MachineSlot& slot = song->slots[i];
        const HealthObserver::Slot& s = observer.slots()[i];
        present[slot.type] = true;
        MachineFigures m;
        m.index = static_cast<int>(i);
        // A machine without an entry in the name list is called by its index, such as "#3".
        m.name = i < loaded.machine_names.size() ? loaded.machine_names[i] : "#" + std::to_string(i);
        m.type = std::string(machine_type_info(slot.type)->name);
        m.source = !s.effect;
        m.latency = latency_of(slot.type);
        m.reaches_master = reached[i];
        m.non_finite = s.non_finite;
        // Peak is squared because power_db takes a power ratio: half of full scale gives 0.25,
        // about -6.0 dBFS.
        m.peak_dbfs = power_db(s.peak * s.peak / (kFullScale * kFullScale));
        // The energy sums both channels, hence the division by twice the frames. With no frames
        // the floor is used, which avoids dividing zero by zero.
        m.rms_dbfs = s.frames ? power_db(s.energy / (2.0 * static_cast<double>(s.frames)) /
                                         (kFullScale * kFullScale))
                              : power_db(0.0);
        const std::vector<StemWindow> windows = s.windows.windows();
        m.heard_seconds = seconds_where(
            windows, [&](const StemWindow& w) { return w.rms_dbfs() >= limits.heard_dbfs; });
        if (s.effect) {
            auto sounding = [&](const StemWindow& w) {
                return w.rms_dbfs() >= limits.sounding_dbfs;
            };
            m.sounding_seconds = seconds_where(windows, sounding);
            // A window must be sounding as well as changed. Otherwise the residual of a nearly
            // silent stem, a ratio of two tiny energies, could count as an effect at work.
            m.changed_seconds = seconds_where(windows, [&](const StemWindow& w) {
                return sounding(w) && w.residual_db() >= limits.changed_db;
            });
            std::vector<double> residuals;
            for (const StemWindow& w : windows)
                if (sounding(w)) residuals.push_back(w.residual_db());
            m.median_residual_db = median(residuals);
        }
        f.machines.push_back(m);
    }
    // Walks the table of known types, not the song, so the missing names come out in the table's
    // order. The master is left out because the slot loop above never marks it.
    for (const MachineTypeInfo& info : machine_types())
        if (info.type != MachineType::master && !present[static_cast<size_t>(info.type)])
            f.missing_types.emplace_back(info.name);
    return f;
}

PlayerResult compare_with_player(const std::string& player, const std::vector<uint8_t>& wav) {
    namespace fs = std::filesystem;
    // mkdtemp overwrites the six X characters in place, so the template needs writable storage and
    // must end with them.
    std::string pattern = (fs::temp_directory_path() / "song_health_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {false, std::string("cannot make a temporary folder: ") + std::strerror(errno)};
    const fs::path dir = pattern;
    // The player runs in the temporary folder: a relative path would not lead to it there.
    std::error_code ec;
    const std::string program = fs::absolute(player, ec).string();
    // Its standard input is an empty pipe whose writer is gone: end of file, which is never
    // a key, so the player plays to the end. What it prints goes to files beside the dump.
    int input[2];
    if (::pipe(input) != 0) {
        fs::remove_all(dir, ec);
        return {false, std::string("cannot make a pipe: ") + std::strerror(errno)};
    }
    const std::string out_path = (dir / "stdout.txt").string();
    const std::string err_path = (dir / "stderr.txt").string();
    // From here two processes run. The child redirects its standard streams and becomes the
    // player; the parent closes both pipe ends, so no writer is left and the child reads end of
    // file at once.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened by full path before the change of folder; the descriptors stay valid after it.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit ends the child without running the parent's exit handlers or flushing its copied
        // stdio buffers a second time. 126 marks a failed setup and 127, further down, a program
        // that could not be started.
        if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::close(input[1]);
        ::dup2(input[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("HALVENMOOR_AUDIO", "silent:50", 1);
        ::execl(program.c_str(), program.c_str(), "-wav", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(input[1]);
    int status = 0;
    // When the fork failed, pid is -1 and the wait is skipped: waitpid with -1 would wait for any
    // child of this process.
    const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
    // Both files are read before the folder is removed. A player that wrote no dump leaves an
    // empty vector, which is then reported as 0 bytes.
    const std::vector<uint8_t> dump = read_file(dir / "zumrik_-_halvenmoor.wav");
    const std::vector<uint8_t> said = read_file(err_path);
    fs::remove_all(dir, ec);
    if (!waited) return {false, std::string("cannot run the player: ") + std::strerror(errno)};
    // The number in the message is the raw wait status, not the exit code: on Linux an exit code
    // of 127 shows as 32512, which is 127 * 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {false, player + " did not exit with 0 (status " + std::to_string(status) +
                           "); it said: " + std::string(said.begin(), said.end())};
    if (dump == wav) return {true, std::to_string(dump.size()) + " bytes, the same"};
    // With both ends given, the search stops at the shorter range. If the dump is a cut-off copy
    // of 1000 bytes, the first difference is reported at byte 1000.
    const auto diff = std::mismatch(dump.begin(), dump.end(), wav.begin(), wav.end());
    return {false, std::to_string(dump.size()) + " bytes against " + std::to_string(wav.size()) +
                       ", first difference at byte " +
                       std::to_string(diff.first - dump.begin())};
}

// Adds its entries in a fixed order, whether they pass or not, so one failure does not hide the
// later ones. The number of entries grows with the machines in the song.
std::vector<Check> judge(const SongFigures& f, const PlayerResult* player, const Limits& lim) {
    std::vector<Check> checks;
    auto add = [&](std::string name, bool passed, std::string measured, std::string needed) {
        checks.push_back({std::move(name), passed, std::move(measured), std::move(needed)});
    };
    // Both bounds are included, so exactly -13.0 LUFS still passes. A NaN compares false and
    // therefore fails.
    auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
    const MasterFigures& m = f.master;

    // Builds a list such as "lead 3, echo 12"; the string staying empty is itself the pass
    // condition.
    std::string non_finite;
    for (const MachineFigures& mf : f.machines)
        if (mf.non_finite > 0)
            non_finite += (non_finite.empty() ? "" : ", ") + mf.name + " " +
                          std::to_string(mf.non_finite);
    add("no NaN or Inf in any stem", non_finite.empty(),
        non_finite.empty() ? "none in " + std::to_string(f.machines.size()) + " stems"
                           : "samples: " + non_finite,
        "none");
    add("length", within(m.length_seconds, lim.min_length_seconds, lim.max_length_seconds),
        mm_ss(m.length_seconds), mm_ss(lim.min_length_seconds) + " to " + mm_ss(lim.max_length_seconds));
    add("integrated loudness", within(m.integrated_lufs, lim.min_lufs, lim.max_lufs),
        level(m.integrated_lufs, "LUFS"), format("%.1f to %.1f LUFS", lim.min_lufs, lim.max_lufs));
    add("true peak", m.true_peak_dbtp <= lim.max_true_peak_dbtp,
        format("%.2f dBTP (sample peak %.2f dBFS)", m.true_peak_dbtp, m.sample_peak_dbfs),
        format("at most %.1f dBTP", lim.max_true_peak_dbtp));
    add("loudness range",
        within(m.loudness_range_lu, lim.min_loudness_range_lu, lim.max_loudness_range_lu),
        format("%.1f LU", m.loudness_range_lu),
        format("%.0f to %.0f LU", lim.min_loudness_range_lu, lim.max_loudness_range_lu));
    add("no master sample at the 16-bit rails", m.rail_samples == 0,
        std::to_string(m.rail_samples) + " samples", "none");

    // The lambda is called on the spot, and only when some type is missing.
    add("all twelve machine types present", f.missing_types.empty(),
        f.missing_types.empty() ? "all present" : [&] {
            std::string s = "missing:";
            for (const std::string& t : f.missing_types) s += " " + t;
            return s;
        }(),
        "fungus, samplegen, sdist, scomp, scompII, slimit, parameq, pfilter, sreverb, "
        "vardelay, zdelay, span");
    std::string cut_off;
    for (const MachineFigures& mf : f.machines)
        if (!mf.reaches_master) cut_off += (cut_off.empty() ? "" : ", ") + mf.name;
    add("every machine reaches the master", cut_off.empty(),
        cut_off.empty() ? "all do" : "not reaching it: " + cut_off, "all");

    // Each machine gets one check by its kind: sources must be loud enough for long enough,
    // effects must differ enough from their input for long enough.
    for (const MachineFigures& mf : f.machines) {
        const std::string who = mf.name + " (" + mf.type + ")";
        if (mf.source) {
            add("heard: " + who, mf.heard_seconds >= lim.min_heard_seconds,
                format("%.1f s at or above %.0f dBFS RMS", mf.heard_seconds, lim.heard_dbfs) +
                    " (stem RMS " + level(mf.rms_dbfs, "dBFS") + ")",
                format("at least %.0f s", lim.min_heard_seconds));
        } else {
            add("changes its input: " + who, mf.changed_seconds >= lim.min_changed_seconds,
                format("%.1f s with residual at or above %.0f dB", mf.changed_seconds,
                       lim.changed_db) +
                    format(" (median %.1f dB over %.1f s sounding)", mf.median_residual_db,
                           mf.sounding_seconds),
                format("at least %.0f s", lim.min_changed_seconds));
        }
    }

    add("side-to-mid energy",
        within(m.side_to_mid_db, lim.min_side_to_mid_db, lim.max_side_to_mid_db),
        format("%.1f dB", m.side_to_mid_db),
        format("%.0f to %.0f dB", lim.min_side_to_mid_db, lim.max_side_to_mid_db));
    add("bass below 150 Hz", within(m.bass_share_db, lim.min_bass_share_db, lim.max_bass_share_db),
        format("%.1f dB of the energy", m.bass_share_db),
        format("%.0f to %.0f dB", lim.min_bass_share_db, lim.max_bass_share_db));
    add("no silence over 2 s inside the song",
        m.longest_silence_seconds <= lim.max_silence_seconds,
        format("longest %.2f s below -60 dBFS RMS, from %.2f s", m.longest_silence_seconds,
               m.longest_silence_start),
        format("at most %.0f s", lim.max_silence_seconds));
    // Strictly below the limit, unlike the range checks: a peak exactly at it fails.
    add("the last second dies", m.last_second_peak_dbfs < lim.max_last_second_peak_dbfs,
        format("peak %.1f dBFS (last half second %.1f dBFS)", m.last_second_peak_dbfs,
               m.last_half_second_peak_dbfs),
        format("below %.0f dBFS", lim.max_last_second_peak_dbfs));
    if (player != nullptr)
        add("the player's -wav dump is the offline render", player->matches, player->detail,
            "the same bytes");
    return checks;
}

int run_song_health(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const char* usage = "usage: song_health SONG [--player PLAYER]\n";
    std::string song_path, player;
    for (size_t i = 0; i < args.size(); ++i) {
        // "--player" as the last argument has no value, so it falls through to the error branch
        // below, as does a second song path or an empty argument.
        if (args[i] == "--player" && i + 1 < args.size()) {
            player = args[++i];
        } else if (args[i] == "-h" || args[i] == "--help") {
            out << usage;
            return 0;
        } else if (song_path.empty() && !args[i].empty() && args[i][0] != '-') {
            song_path = args[i];
        } else {
            err << "song_health: unexpected argument '" << args[i] << "'\n" << usage;
            return 2;
        }
    }
    if (song_path.empty()) {
        err << usage;
        return 2;
    }
    try {
        songtool::Diagnostics diagnostics(song_path);
        songtool::LoadedSong loaded;
        const bool ok = songtool::load_song_file(song_path, diagnostics, loaded);
        // Printed before the result is tested, so messages from a successful load are shown too.
        diagnostics.print(err);
        if (!ok) return 2;
        const SongFigures figures = measure_song(loaded);
        PlayerResult result;
        // Without a player the result stays unused, and judge gets a null pointer that leaves the
        // comparison out of the list and the total.
        if (!player.empty()) result = compare_with_player(player, figures.wav);
        const std::vector<Check> checks = judge(figures, player.empty() ? nullptr : &result);

        out << song_path << ": " << mm_ss(figures.master.length_seconds) << "\n";
        out << "  index  name              type       peak dBFS  RMS dBFS\n";
        for (const MachineFigures& m : figures.machines) {
            char line[200];
            // The widths line up with the heading above. Longer names push the columns to the
            // right, and snprintf cuts the row to the buffer.
            std::snprintf(line, sizeof line, "  %5d  %-16s  %-9s  %9.1f  %8.1f\n", m.index,
                          m.name.c_str(), m.type.c_str(), m.peak_dbfs, m.rms_dbfs);
            out << line;
        }
        int failed = 0;
        for (const Check& c : checks) {
            out << (c.passed ? "PASS  " : "FAIL  ") << c.name << ": " << c.measured;
            if (!c.passed) out << "; needs " << c.needed;
            out << '\n';
            failed += c.passed ? 0 : 1;
        }
        out << (failed == 0 ? std::string("healthy: every check passed\n")
                            : std::to_string(failed) + " of " + std::to_string(checks.size()) +
                                  " checks failed\n");
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        // Exceptions from decoding, rendering or the file system end as exit code 2, which keeps 1
        // for a song that was measured and failed.
        err << "song_health: " << e.what() << '\n';
        return 2;
    }
}

}  // namespace halvenmoor::health
