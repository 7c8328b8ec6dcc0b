/*
 * Runs the songtool commands: run_songtool parses the arguments into an Args, calls the handler
 * for the command word and returns 0 on success, 1 otherwise. Each handler gets its song through
 * load_song_file, which turns YAML or an image into the same stored bytes plus names. Rendering,
 * playing and plotting go on through prepare_song, which decodes those bytes, creates the
 * machines, resolves the time range and then holds the mutes. Problems in the song collect in a
 * Diagnostics that the handler prints. Finished text and images go to disk through write_file, so
 * an older output survives a failed write.
 */
#include "song_tool.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "command_help.h"
#include "image_check.h"
#include "param_units.h"
#include "param_values.h"
#include "platform/console.h"
#include "platform/sound_device_choice.h"
#include "platform/stop_signals.h"
#include "player/block_render.h"
#include "player/machine_factory.h"
#include "player/machine_types.h"
#include "player/offline_render.h"
#include "player/output_ring.h"
#include "player/song_image.h"
#include "player/wav_dump.h"
#include "render_range.h"
#include "render_report.h"
#include "song_length.h"
#include "song_plot.h"
#include "song_reader.h"
#include "song_writer.h"
#include "stem_writer.h"
#include "stretch_blocks.h"

namespace halvenmoor::songtool {
namespace {

// Larger files are not songs; this keeps a mistaken argument from filling memory.
constexpr uintmax_t kMaxFileBytes = uintmax_t{256} << 20;

// Printed whole for `songtool help` and after a command line that parse_args turns down.
// command_usage also gets this text, together with the command word, to answer `songtool render
// --help`.
const char* const kUsage =
    "usage: songtool check FILE\n"
    "       songtool compile SONG.yaml -o OUT.img\n"
    "       songtool decompile FILE -o SONG.yaml\n"
    "       songtool render FILE -o OUT.wav [--stems DIR] [--json REPORT] [--no-report]\n"
    "                       [--seconds S] [--from T] [--to T] [--solo NAME...] [--mute NAME...]\n"
    "       songtool play FILE [--from T] [--to T] [--solo NAME...] [--mute NAME...] [--loop]\n"
    "                     [--wav OUT.wav]\n"
    "       songtool plot FILE -o SONG.svg\n"
    "       songtool info FILE [--params MACHINE]\n"
    "FILE is a YAML song (.yaml, .yml) or a stored image (.img). T is seconds (12.5), m:ss\n"
    "(1:04) or bar:N (bars of 4 x tpb ticks, the first is bar:1).\n";

// Decided by the file name alone; load_song_file picks its way of reading from it without a look
// at the content.
enum class FileKind { yaml, image, unknown };

// The comparison is case-sensitive and sees the last extension only: "a.b.yml" is YAML,
// "SONG.YAML" is unknown. A file named just ".yaml" has no extension by the rules of
// std::filesystem, so it is unknown too.
FileKind kind_of(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext == ".yaml" || ext == ".yml") return FileKind::yaml;
    if (ext == ".img") return FileKind::image;
    return FileKind::unknown;
}

bool read_file(const std::string& path, std::string& data, Diagnostics& diagnostics) {
    std::error_code ec;
    // Opening a directory for reading can succeed on Linux and fail only at the first read, so it
    // is told apart beforehand. If the path cannot be examined, this is false and the open below
    // reports the reason.
    if (std::filesystem::is_directory(path, ec)) {
        diagnostics.error_in_file("cannot read: it is a directory");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        diagnostics.error_in_file(std::string("cannot read: ") + std::strerror(errno));
        return false;
    }
    const auto size = std::filesystem::file_size(path, ec);
    // The comparison is strict: a file of exactly 256 MiB, 268435456 bytes, is still read.
    if (!ec && size > kMaxFileBytes) {
        diagnostics.error_in_file("cannot read: larger than 256 MiB");
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        diagnostics.error_in_file(std::string("cannot read: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Where a file is written before it takes the place of `path`: a temporary file in the same
// folder, renamed when complete, so that a failed write leaves no partial file and an old
// file stays as it was. A path that names something other than a file (/dev/null, a pipe)
// is written in place: a rename would replace the device with a file.
std::string temporary_for(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A path that does not exist yet, or whose status cannot be had, does not return here and gets
    // a temporary name.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return path;
    // The process id keeps two runs that write the same output from sharing a temporary file:
    // process 4711 writes song.img as song.img.tmp4711. Staying in the same folder also keeps the
    // rename within one file system, which std::rename needs.
    return path + ".tmp" + std::to_string(::getpid());
}

// Equal names mean the data was written in place and there is nothing to rename. When the rename
// fails, errno still holds its reason, and the callers put it in their message, so nothing that
// could change errno may come between.
bool put_in_place(const std::string& temp, const std::string& path) {
    return temp == path || std::rename(temp.c_str(), path.c_str()) == 0;
}

// The comparison matters: for a target written in place both names are the same, and removing it
// would delete the device or pipe itself.
void remove_temporary(const std::string& temp, const std::string& path) {
    if (temp != path) std::remove(temp.c_str());
}

// Writes `bytes` to `path` through temporary_for(path).
bool write_file(const std::string& path, const void* bytes, size_t size, std::string& error) {
    const std::string temp = temporary_for(path);
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes, 1, size, f) == size;
    // fwrite may only fill a buffer, so a full disk can show up as late as fclose; both results
    // count. The file is closed before either is tested, so a short write leaves no open handle,
    // and the rename is tried only when both succeeded.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || !put_in_place(temp, path)) {
        error = path + ": cannot write: " + std::strerror(errno);
        remove_temporary(temp, path);
        return false;
    }
    return true;
}

void report_image_error(const SongImageError& e, Diagnostics& diagnostics) {
    // The image's first check: a machine count of 1..1024, then record 0 a master. A file
    // that fails it is most likely no image at all.
    const bool first_check = e.offset() <= 2 && e.record() <= 0;
    // A negative record number means that the error belongs to no record, and that part is left
    // out. Offset 2 in record 0 gives "not a song image: record 0: " and the detail; offset 90 in
    // record 3 gives "record 3: " and the detail.
    diagnostics.error_at_offset(
        static_cast<int64_t>(e.offset()),
        (first_check ? "not a song image: " : std::string()) +
            (e.record() >= 0 ? "record " + std::to_string(e.record()) + ": " : std::string()) +
            e.detail());
}

// Seconds are rounded down and minutes do not roll over into hours: 3725 seconds of frames give
// "62:05".
std::string mm_ss(uint64_t frames) {
    const uint64_t seconds = frames / kSampleRate;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

// What parse_args found. An empty string or list stands for an option that was not given, and the
// command handlers test for just that.
struct Args {
    std::string command;
    std::string file;
    std::string output;
    std::string stems;
    std::string json;
    // Kept as text, like `to`: a time such as bar:5 becomes a frame only with the song's tempo
    // map, which prepare_song builds after loading.
    std::string from;
    std::string to;
    std::vector<std::string> solo;
    std::vector<std::string> mute;
    // Negative means not given; parse_args stores only values above 0.
    double seconds = -1.0;
    bool report = true;
    bool loop = false;
    std::string wav;
    std::string params_machine;  // info --params: the machine whose parameters to list
};

// Parses the command line; false with a message on any argument it does not take.
bool parse_args(const std::vector<std::string>& args, Args& a, std::string& error) {
    if (args.empty()) {
        error = "no command";
        return false;
    }
    a.command = args[0];
    if (a.command != "check" && a.command != "compile" && a.command != "decompile" &&
        a.command != "render" && a.command != "info" && a.command != "play" &&
        a.command != "plot") {
        error = "unknown command '" + a.command + "'";
        return false;
    }
    // These two flags and the command tests below decide which options a command takes. An option
    // that belongs to another command matches no branch and ends up as an unknown option, so a new
    // option needs its command test as well.
    const bool takes_output = a.command == "compile" || a.command == "decompile" ||
                              a.command == "render" || a.command == "plot";
    const bool takes_range = a.command == "render" || a.command == "play";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument whatever it looks like, even one that starts with '-', and moves
        // `i` past it so that the loop does not see it again.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        // --solo and --mute take every name up to the next option.
        auto names = [&](std::vector<std::string>& into) {
            // Looks at the next argument before taking it, so the option that ends the list is
            // left for the loop: in "--solo Kick Bass --from 4", `i` stops at Bass and the loop
            // goes on with --from. A repeated option adds to the list, and `before` makes sure
            // that each use brings at least one name. A name that starts with '-' cannot be given
            // this way.
            const size_t before = into.size();
            while (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-'))
                into.push_back(args[++i]);
            if (into.size() == before) {
                error = arg + " needs machine names";
                return false;
            }
            return true;
        };
        if (arg == "-o" && takes_output) {
            if (!value(a.output)) return false;
        } else if (arg == "--stems" && a.command == "render") {
            if (!value(a.stems)) return false;
        } else if (arg == "--loop" && a.command == "play") {
            a.loop = true;
        } else if (arg == "--wav" && a.command == "play") {
            if (!value(a.wav)) return false;
        } else if (arg == "--no-report" && a.command == "render") {
            a.report = false;
        } else if (arg == "--json" && a.command == "render") {
            if (!value(a.json)) return false;
        } else if (arg == "--from" && takes_range) {
            if (!value(a.from)) return false;
        } else if (arg == "--to" && takes_range) {
            if (!value(a.to)) return false;
        } else if (arg == "--solo" && takes_range) {
            if (!names(a.solo)) return false;
        } else if (arg == "--mute" && takes_range) {
            if (!names(a.mute)) return false;
        } else if (arg == "--seconds" && a.command == "render") {
            std::string s;
            if (!value(s)) return false;
            const auto v = parse_number(s);
            // The upper bound keeps the block count that cmd_render computes from this well inside
            // a uint64_t.
            if (!v || *v <= 0.0 || *v > 1e7) {
                error = "--seconds needs a number of seconds above 0";
                return false;
            }
            a.seconds = *v;
        } else if (arg == "--params" && a.command == "info") {
            if (!value(a.params_machine)) return false;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            // Reached only after every option this command takes has been tried. A lone "-" is let
            // through as a FILE, which load_song_file then turns down because it has no extension.
            error = "unknown option '" + arg + "' for " + a.command;
            return false;
        } else if (a.file.empty()) {
            a.file = arg;
        } else {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
    }
    if (a.file.empty()) {
        error = a.command + " needs a FILE";
        // In "render --solo Kick song.yaml" the file is taken as a second machine name and no FILE
        // is left; the hint explains that less obvious case.
        if (!a.solo.empty() || !a.mute.empty())
            error += " (before --solo and --mute, whose names run to the next option)";
        return false;
    }
    if (takes_output && a.output.empty()) {
        error = a.command + " needs -o OUT";
        return false;
    }
    // load_song_file would accept an image as well, so the restriction to YAML has to be made
    // here.
    if (a.command == "compile" && kind_of(a.file) != FileKind::yaml) {
        error = "compile reads a YAML song (.yaml, .yml)";
        return false;
    }
    return true;
}

// Redraws one line on the terminal by starting each update with a carriage return. It stays silent
// when standard error is not a terminal, and also when the total is 0, which keeps update from
// dividing by zero.
class ProgressBar {
  public:
    ProgressBar(std::ostream& err, uint64_t total_blocks)
        : err_(err), total_(total_blocks), active_(::isatty(2) == 1 && total_blocks > 0) {}

    void update(uint64_t blocks) {
        if (!active_) return;
        // Integer arithmetic rounds down: 37 of 250 blocks give 3700 / 250 = 14 percent, and 14 *
        // 40 / 100 = 5 filled cells. The cap at 100 keeps the count of blanks, 40 - filled, from
        // going negative.
        const int percent = static_cast<int>(std::min<uint64_t>(100, blocks * 100 / total_));
        // Many blocks share one percentage, so the terminal is written to only when the number
        // changes. As shown_ starts at -1, the first 0% is drawn too.
        if (percent == shown_) return;
        shown_ = percent;
        const int filled = percent * 40 / 100;
        err_ << "\r[" << std::string(filled, '#') << std::string(40 - filled, ' ') << "] "
             << percent << "% " << mm_ss(blocks * kBlockFrames) << " / "
             << mm_ss(total_ * kBlockFrames) << std::flush;
    }
    void finish() {
        // Ends the line only if a bar was drawn; otherwise a render with no blocks would leave an
        // empty line.
        if (active_ && shown_ >= 0) err_ << '\n';
    }

  private:
    std::ostream& err_;
    uint64_t total_;
    bool active_;
    int shown_ = -1;
};

int cmd_check(const Args& a, std::ostream& out, std::ostream& err) {
    Diagnostics d(a.file);
    LoadedSong song;
    const bool ok = load_song_file(a.file, d, song);
    // Printed before the result is looked at, so warnings reach the user even when the check
    // passes; warnings alone leave the exit status at 0.
    d.print(err);
    if (ok) out << check_summary(a.file, song, d) << '\n';
    return ok ? 0 : 1;
}

int cmd_compile(const Args& a, std::ostream& err) {
    Diagnostics d(a.file);
    LoadedSong song;
    const bool ok = load_song_file(a.file, d, song);
    d.print(err);
    if (!ok) return 1;
    std::string error;
    // Nothing is left to compile: load_song_file has already turned the YAML into these stored
    // bytes.
    if (!write_file(a.output, song.stored.data(), song.stored.size(), error)) {
        err << error << '\n';
        return 1;
    }
    return 0;
}

int cmd_decompile(const Args& a, std::ostream& err) {
    Diagnostics d(a.file);
    LoadedSong song;
    std::string text;
    // Both steps report into the same Diagnostics, and the decision falls on has_errors below.
    // That covers a failed load, since load_song_file records an error whenever it returns false,
    // while mere warnings still let the text be written.
    if (load_song_file(a.file, d, song)) text = decompile_image(song.stored, d);
    d.print(err);
    if (d.has_errors()) return 1;
    std::string error;
    if (!write_file(a.output, text.data(), text.size(), error)) {
        err << error << '\n';
        return 1;
    }
    return 0;
}

// A song loaded for rendering: its machines created, the range chosen and the machines
// that --solo and --mute leave out held muted.
struct PreparedSong {
    LoadedSong loaded;
    std::unique_ptr<Song> song;
    FrameRange range;
};

// Returns false after printing the reason. The order is fixed: the times need the tempo map of the
// decoded song, and the mutes need its machines and the names that came with the load.
bool prepare_song(const Args& a, std::ostream& err, PreparedSong& p) {
    Diagnostics d(a.file);
    const bool ok = load_song_file(a.file, d, p.loaded);
    d.print(err);
    if (!ok) return false;
    try {
        // load_song_file hands on only stored bytes and names, so the song is decoded here even if
        // the load decoded it once to check it.
        p.song = decode_song(p.loaded.stored);
        create_machines(*p.song);
    } catch (const SongImageError& e) {
        err << a.file << ": error: " << e.what() << '\n';
        return false;
    }
    const TempoMap tempo(*p.song);
    std::string error;
    // An end that was not given is skipped and keeps the default of FrameRange.
    if ((!a.from.empty() &&
         !parse_song_time(a.from, tempo, p.song->master_tpb(), p.range.from, error)) ||
        (!a.to.empty() && !parse_song_time(a.to, tempo, p.song->master_tpb(), p.range.to, error))) {
        err << "songtool: " << error << '\n';
        return false;
    }
    // Equal ends are refused too: --from 0:30 --to 0:30 holds no frames.
    if (p.range.to <= p.range.from) {
        err << "songtool: --to must lie after --from\n";
        return false;
    }
    if (!hold_mutes(*p.song, p.loaded.machine_names, a.solo, a.mute, error)) {
        err << "songtool: " << error << '\n';
        return false;
    }
    return true;
}

int cmd_render(const Args& a, uint64_t wav_limit_bytes, std::ostream& out, std::ostream& err) {
    PreparedSong p;
    if (!prepare_song(a, err, p)) return 1;
    Song& song = *p.song;
    if (a.seconds > 0.0) {
        // Rounded up to whole blocks: a time worth 2.1 blocks gives 3. The minimum below means
        // that this can bring the end of the range forward but not push it back.
        const auto blocks = static_cast<uint64_t>(std::ceil(a.seconds * kSampleRate / kBlockFrames));
        p.range.to = std::min(p.range.to, blocks * kBlockFrames);
    }
    // A WAV file holds at most 4 GiB: a longer render stops there, in whole blocks. Stems,
    // at twice the bytes a frame, stop it at half the length.
    uint64_t limit_frames = std::min(wav_limit_bytes, kWavMaxDataBytes) / 4;
    if (!a.stems.empty()) limit_frames = std::min(limit_frames, kStemMaxFrames);
    // Integer division drops the part of a block that would not fit under the limit.
    limit_frames = limit_frames / kBlockFrames * kBlockFrames;
    // Both conditions are needed. With a limit of 1000 blocks and a start at block 200, a song of
    // 900 blocks is not capped however far the range reaches, because the song ends first; one of
    // 1500 blocks is, and the range then ends at block 1200.
    const bool capped = p.range.to - p.range.from > limit_frames &&
                        song_length(song).frames > p.range.from + limit_frames;
    if (capped) p.range.to = p.range.from + limit_frames;
    // The stems' levels are taken as the machines give their output; their blocks are kept
    // only for the stem files. Without either, nothing watches the render.
    StemLevels levels(song.slots.size());
    BlockTap tap(song.slots.size(), a.report ? &levels : nullptr, !a.stems.empty());
    BlockTap* const watch = a.report || !a.stems.empty() ? &tap : nullptr;
    song.observer = watch;
    StemWriter stems;
    std::string error;
    if (!a.stems.empty()) {
        std::error_code ec;
        // The error code is not looked at: without the folder, opening the stem files in it fails,
        // and that is what gets reported.
        std::filesystem::create_directories(a.stems, ec);
        if (!stems.open(a.stems, p.loaded.machine_names, error)) {
            err << error << '\n';
            return 1;
        }
    }
    const uint64_t end = std::min(p.range.to, song_length(song).frames);
    const uint64_t total_blocks = (end + kBlockFrames - 1) / kBlockFrames;

    // The audio grows under the temporary name, while the messages name the output the user asked
    // for. Each exit after a successful create has to rename or remove this file.
    const std::string temp = temporary_for(a.output);
    WavDump wav(wav_limit_bytes);
    if (!wav.create(temp, error)) {
        err << a.output << ": cannot write: " << error << '\n';
        return 1;
    }
    // Built only for the report, so each use through `->` has to stay behind a.report.
    std::optional<LoudnessMeter> loudness;
    if (a.report) loudness.emplace();
    ProgressBar progress(err, total_blocks);
    uint64_t blocks = 0;
    CycleClock clock;
    const uint64_t rendered =
        render_range(song, p.range, watch, [&](const int16_t* frames, int first, int count) {
            // The results of these writes are not examined block by block; wav.complete() and
            // stems.complete() below tell whether they all succeeded. The stems read their samples
            // from `tap` instead of `frames`, which is why they also need `first`.
            wav.append(frames, count);
            if (a.report) loudness->add(frames, count);
            if (!a.stems.empty()) stems.write_block(tap, first, count);
            progress.update(++blocks);
        });
    if (a.report) loudness->finish();
    clock.stop();
    progress.finish();
    // `tap` is a local that is destroyed before the song, so the song lets go of it as soon as the
    // render is over.
    song.observer = nullptr;
    if (!wav.complete()) {
        err << a.output << ": cannot write: " << wav.error() << '\n';
        remove_temporary(temp, a.output);
        return 1;
    }
    // Only a completed WAV takes the place of an older one, so this has to follow wav.complete().
    if (!put_in_place(temp, a.output)) {
        err << a.output << ": cannot write: " << std::strerror(errno) << '\n';
        remove_temporary(temp, a.output);
        return 1;
    }
    // Cut at the limit: the file holds the song up to there, and the exit status says so.
    if (capped)
        err << a.output << ": a WAV file holds at most 4 GiB ("
            << (a.stems.empty() ? "6:45:47 of audio" : "3:22:53 of audio in a stem")
            << "); the render stopped after " << audio_duration(limit_frames) << " of the song\n";
    // Checked once the WAV is in place, so trouble with the stems gives status 1 but leaves the
    // finished mix on disk.
    if (!a.stems.empty() && !stems.complete(error)) {
        err << error << '\n';
        return 1;
    }
    const int status = capped ? 1 : 0;
    if (!a.report) return status;
    const RenderReport report =
        make_report(song, p.loaded.machine_names, *loudness, levels, clock, rendered);
    out << format_report(report);
    if (!a.json.empty()) {
        const std::string json = report_json(report);
        if (!write_file(a.json, json.data(), json.size(), error)) {
            err << error << '\n';
            return 1;
        }
    }
    return status;
}

int cmd_play(const Args& a, std::ostream& out, std::ostream& err) {
    PreparedSong p;
    if (!prepare_song(a, err, p)) return 1;
    const TempoMap tempo(*p.song);
    // The output holds the whole blocks before the one in which the song ends.
    const uint64_t song_frames = tempo.length().frames / kBlockFrames * kBlockFrames;
    const uint64_t end = std::min(p.range.to, song_frames);
    // Also makes sure that `stretch` below is above 0, which the modulo in the position display
    // depends on.
    if (end <= p.range.from) {
        err << "songtool: the song ends at " << position_text(song_frames) << ", before --from\n";
        return 1;
    }
    const uint64_t stretch = end - p.range.from;
    const uint32_t bar_ticks = 4u * p.song->master_tpb();

    install_stop_signals();
    Console console;
    std::string note;
    auto device = choose_sound_device(std::getenv("HALVENMOOR_AUDIO"), note);
    if (!note.empty()) err << "songtool: " << note << std::endl;

    WavDump dump;
    std::string error;
    // Unlike the output of render, this is created under its final name, with no temporary file
    // and no rename at the end.
    if (!a.wav.empty() && !dump.create(a.wav, error)) {
        err << "songtool: cannot write " << error << '\n';
        return 1;
    }
    // Each pass of a loop renders a song of its own from the start.
    std::unique_ptr<Song> first = std::move(p.song);
    const Args args = a;
    // The first call hands over the song that prepare_song made and leaves `first` null; each
    // later call decodes the stored bytes again, so a pass starts with fresh machine state. p.song
    // is already empty by now and must not be used further down.
    StretchBlocks::Prepare prepare = [&first, &p, args]() -> std::unique_ptr<Song> {
        if (first) return std::move(first);
        auto song = decode_song(p.loaded.stored);
        create_machines(*song);
        // The names passed hold_mutes once in prepare_song with the same arguments, so the message
        // has no reader here.
        std::string unused;
        hold_mutes(*song, p.loaded.machine_names, args.solo, args.mute, unused);
        return song;
    };
    // The order of these locals matters: destruction runs backwards, so the ring goes before the
    // source it reads, and the source before `dump`, `first` and `p`, which it reaches by pointer
    // or through the lambda's references.
    StretchBlocks source(prepare, p.range, a.loop, a.wav.empty() ? nullptr : &dump);
    OutputRing ring(source, *device, nullptr);
    ring.open_output();
    if (!ring.device_open()) {
        err << "songtool: the sound device cannot be opened\n";
        return 1;
    }
    const bool show = ::isatty(1) == 1;
    ring.start_playback();
    if (show)
        out << "playing " << position_text(p.range.from) << " to " << position_text(end)
            << (a.loop ? ", looped" : "") << "; press a key to stop" << std::endl;
    std::string shown;
    // Asleep until a key, a stop signal or the song's end; the position is shown every 20 ms.
    const int events[] = {stop_signal_fd(), ring.song_finished_fd()};
    // With a status line the wait ends every 20 ms to redraw it. Without one, a descriptor that is
    // missing (negative) cannot wake the wait, so the loop looks at its conditions every 10 ms;
    // with both present it sleeps with no timeout.
    const int timeout_ms = show ? 20 : events[0] < 0 || events[1] < 0 ? 10 : -1;
    while (!console.wait_for_key(events, timeout_ms) && !ring.song_finished() &&
           !stop_signal_received()) {
        if (show) {
            // In a loop the position wraps at the length of the stretch: with a stretch of 1000
            // frames, 2300 played show as 300 after the start. Without a loop it stops at the end
            // of the stretch.
            const uint64_t played = device->position();
            const uint64_t at =
                p.range.from + (a.loop ? played % stretch : std::min(played, stretch));
            const uint64_t tick = tempo.tick_at_frame(at);
            // The trailing blanks cover what is left of a slightly longer line before it. Bars
            // count from 1: at 16 ticks a bar, tick 35 gives 35 / 16 + 1 = 3.
            const std::string line = "\r" + position_text(at) + " / " + position_text(end) +
                                     "  bar " + std::to_string(tick / bar_ticks + 1) + "   ";
            if (line != shown) {
                out << line << std::flush;
                shown = line;
            }
        }
    }
    unblock_waited_signals();
    ring.stop_playback();
    if (show) out << '\n';
    const DeviceRecoveries recovered = device->recoveries();
    if (recovered.underruns > 0 || recovered.suspends > 0)
        err << "songtool: the sound device had " << recovered.underruns << " underruns and "
            << recovered.suspends << " suspends; the sound had gaps there\n";
    // Follows stop_playback, so that rendering has ended before the recording is closed and
    // judged. Gaps in the sound only print a note; a failed recording changes the exit status.
    if (!a.wav.empty() && !dump.complete()) {
        err << "songtool: writing " << a.wav << " failed: " << dump.error() << '\n';
        return 1;
    }
    return 0;
}

// Every initial parameter of one machine: its raw value and, where the machine maps it to a
// physical quantity, the value in units at the song's first tempo.
int print_params(const Song& song, const std::vector<std::string>& names, const std::string& name,
                 std::ostream& out, std::ostream& err) {
    // `names` runs parallel to song.slots, so the position of the match is the slot index. With
    // equal names the first one is used.
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        err << "songtool: the song has no machine '" << name << "'\n";
        return 1;
    }
    const size_t index = static_cast<size_t>(found - names.begin());
    const MachineSlot& slot = song.slots[index];
    const MachineTypeInfo& info = *machine_type_info(slot.type);
    UnitConverter units = song_units(song);
    out << name << " (" << info.name << "), initial parameters:\n";
    // Prints one parameter group. Null `bytes` means that no initial values are stored, and each
    // field then shows "-", just like a field that holds its no_value; neither gets a quantity in
    // units.
    auto group = [&](const GroupLayout& layout, const uint8_t* bytes, const std::string& prefix) {
        for (const ParamField& f : layout.fields()) {
            const uint16_t v = bytes ? field_value({bytes, layout.size()}, f) : f.no_value;
            std::string text = v == f.no_value ? "-" : format_value(f, v);
            if (const auto u = v == f.no_value ? std::nullopt : units.value(f, v))
                text += "  (" + format_quantity(f.unit->quantity, *u) + ")";
            char line[256];
            std::snprintf(line, sizeof line, "  %-24s %s\n", (prefix + std::string(f.name)).c_str(),
                          text.c_str());
            out << line;
        }
    };
    if (slot.type == 0) {
        group(GroupLayout(master_param_layout().global, 5), slot.master_params, "");
        return 0;
    }
    if (info.params == nullptr) return 0;
    group(GroupLayout(info.params->global, info.global_bytes), slot.initial_params.global_params,
          "");
    const GroupLayout track(info.params->track, info.track_bytes);
    // The tracks lie one after the other: with 3 bytes a track, track 2 starts at byte 6 and its
    // fields are prefixed "t2.". A machine type without track parameters has size 0 and skips the
    // loop, whatever its track count.
    for (int t = 0; track.size() > 0 && t < slot.track_count; ++t)
        group(track,
              slot.initial_params.track_params ? slot.initial_params.track_params + track.size() * t
                                               : nullptr,
              "t" + std::to_string(t) + ".");
    return 0;
}

int cmd_plot(const Args& a, std::ostream& err) {
    PreparedSong p;
    if (!prepare_song(a, err, p)) return 1;
    Song& song = *p.song;
    // Levels and loudness every tenth of a second.
    constexpr uint64_t kBucketFrames = kSampleRate / 10;
    BlockTap tap(song.slots.size());
    song.observer = &tap;
    LevelTrack levels(song.slots.size(), kBucketFrames);
    // The level track and the loudness meter must use the same step, or their points would drift
    // apart along the time axis of the plot.
    static_assert(kBucketFrames == LoudnessMeter::kSubBlockFrames);
    LoudnessMeter loudness({.shortterm = true, .true_peak = false});
    uint64_t frames = 0;
    render_range(song, p.range, &tap, [&](const int16_t* block, int first, int count) {
        loudness.add(block, count);
        levels.add(tap, first, count);
        // Counted from the blocks that arrive, because the song may end before the range does.
        frames += static_cast<uint64_t>(count);
    });
    loudness.finish();
    song.observer = nullptr;
    PlotInput input;
    input.title = std::filesystem::path(a.file).filename().string();
    input.machine_names = p.loaded.machine_names;
    input.pattern_names = p.loaded.pattern_names;
    input.levels = &levels;
    input.shortterm_lufs = loudness.shortterm();
    input.integrated_lufs = loudness.integrated_lufs();
    input.frames = frames;
    const std::string svg = plot_svg(song, input);
    std::string error;
    if (!write_file(a.output, svg.data(), svg.size(), error)) {
        err << error << '\n';
        return 1;
    }
    return 0;
}

int cmd_info(const Args& a, std::ostream& out, std::ostream& err) {
    Diagnostics d(a.file);
    LoadedSong loaded;
    const bool ok = load_song_file(a.file, d, loaded);
    d.print(err);
    if (!ok) return 1;
    // Only the description is read, so no machines are created. A decoding failure would not be
    // handled here but by run_songtool; the load has already put these bytes through the player's
    // loader.
    const std::unique_ptr<Song> song = decode_song(loaded.stored);
    const auto& names = loaded.machine_names;
    if (!a.params_machine.empty()) return print_params(*song, names, a.params_machine, out, err);
    size_t width = 4;
    for (const std::string& n : names) width = std::max(width, n.size());
    out << "machines:\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %5s  %-*s  %-9s  %6s  %s\n", "index",
                  static_cast<int>(width), "name", "type", "tracks", "inputs");
    out << line;
    for (size_t i = 0; i < song->slots.size(); ++i) {
        const MachineSlot& slot = song->slots[i];
        // Slot 0 is the master, whose inputs are kept in the song itself and not in its slot.
        const std::vector<int32_t>& inputs = i == 0 ? song->master_inputs : slot.input_indices;
        std::string list;
        for (int32_t k : inputs) list += (list.empty() ? "" : ", ") + names[k];
        std::snprintf(line, sizeof line, "  %5zu  %-*s  %-9s  %6u  ", i, static_cast<int>(width),
                      names[i].c_str(), std::string(machine_type_info(slot.type)->name).c_str(),
                      unsigned{slot.track_count});
        // The input list can have any length, so it goes straight to the stream instead of through
        // the fixed buffer, which would cut it off.
        out << line << (list.empty() ? "-" : list) << '\n';
    }
    out << "patterns:\n";
    for (size_t i = 0; i < song->slots.size(); ++i) {
        const MachineSlot& slot = song->slots[i];
        if (slot.patterns.empty()) continue;
        out << "  " << names[i] << ":";
        for (size_t p = 0; p < slot.patterns.size(); ++p)
            out << (p ? ", " : " ") << loaded.pattern_names[i][p] << " ("
                << slot.patterns[p].row_count
                << (slot.patterns[p].row_count == 1 ? " row)" : " rows)");
        out << '\n';
    }
    const SongLength length = song_length(*song);
    out << "length: " << length.ticks << " ticks, " << mm_ss(length.frames) << " (" << length.frames
        << " frames)\n";
    std::snprintf(line, sizeof line, "memory: %.1f MiB of the %llu MiB a song may take\n",
                  static_cast<double>(song->memory.total()) / (1 << 20),
                  static_cast<unsigned long long>(kSongMemoryBudget >> 20));
    out << line;
    return 0;
}

}  // namespace

bool load_song_file(const std::string& path, Diagnostics& diagnostics, LoadedSong& out) {
    // Cleared first, so that a LoadedSong used before keeps nothing from its earlier file,
    // whichever way the load ends.
    out = LoadedSong{};
    const FileKind kind = kind_of(path);
    if (kind == FileKind::unknown) {
        diagnostics.error_in_file(
            "not a song file: use .yaml or .yml for a YAML song, .img for an image");
        return false;
    }
    std::string data;
    if (!read_file(path, data, diagnostics)) return false;
    if (kind == FileKind::yaml) {
        SongSource source;
        // Empty when the song has errors. The names are moved out even then, so callers have to go
        // by the return value.
        out.stored = compile_song(data, diagnostics, &source);
        out.machine_names = std::move(source.machine_names);
        out.pattern_names = std::move(source.pattern_names);
        return !diagnostics.has_errors();
    }
    out.stored.assign(data.begin(), data.end());
    std::unique_ptr<Song> song;
    try {
        song = decode_song(out.stored);
    } catch (const SongImageError& e) {
        report_image_error(e, diagnostics);
        return false;
    }
    check_image(*song, diagnostics);
    out.machine_names = generated_machine_names(*song);
    for (const MachineSlot& slot : song->slots) {
        // Each slot gets an entry, even one with no patterns, so that pattern_names can be indexed
        // by slot and then by pattern, as cmd_info does. An image holds no names, so they become
        // p0, p1 and so on.
        std::vector<std::string>& names = out.pattern_names.emplace_back();
        for (size_t p = 0; p < slot.patterns.size(); ++p) names.push_back("p" + std::to_string(p));
    }
    return !diagnostics.has_errors();
}

// Returns the YAML text, or an empty string with an error recorded if the image does not decode or
// the text does not compile again. Text above max_checked_text is returned with a warning instead
// of that check, which spares a second compile of a very large song.
std::string decompile_image(const std::vector<uint8_t>& stored, Diagnostics& diagnostics,
                            size_t max_checked_text) {
    std::unique_ptr<Song> song;
    try {
        song = decode_song(stored);
    } catch (const SongImageError& e) {
        report_image_error(e, diagnostics);
        return {};
    }
    std::string text = write_song(*song, diagnostics);
    if (text.empty()) return {};
    if (text.size() > max_checked_text) {
        char note[200];
        std::snprintf(note, sizeof note,
                      "the decompiled song is %.1f MiB of YAML, more than the %.1f MiB that "
                      "decompile compiles again to check the round trip; this one is not checked",
                      static_cast<double>(text.size()) / (1 << 20),
                      static_cast<double>(max_checked_text) / (1 << 20));
        diagnostics.warning(0, 0, note);
        return text;
    }
    // A Diagnostics of its own, because positions in the generated text mean nothing in the user's
    // file. Only errors are passed on, each wrapped in a message about the file; warnings from the
    // second compile are dropped.
    Diagnostics again("(decompiled text)");
    const std::vector<uint8_t> recompiled = compile_song(text, again);
    if (again.has_errors()) {
        for (const Diagnostic& d : again.all())
            if (!d.warning)
                diagnostics.error_in_file("the decompiled song does not compile: " +
                                          again.format(d));
        return {};
    }
    // Different bytes are only a warning, and the text is still returned.
    if (recompiled != stored)
        diagnostics.warning(0, 0,
                            "compiling the decompiled song gives an image of " +
                                std::to_string(recompiled.size()) + " bytes instead of " +
                                std::to_string(stored.size()) +
                                ": the image stores some blocks in a longer form than needed; the "
                                "song plays the same");
    return text;
}

int run_songtool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 uint64_t wav_limit_bytes) {
    try {
        if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
            out << kUsage;
            return 0;
        }
        // Looked for before parsing, so help works on a command line that is otherwise incomplete,
        // such as "render --help" with no FILE. If command_usage finds nothing for the word,
        // parse_args goes on to report it.
        if (!args.empty() && std::find_if(args.begin() + 1, args.end(), [](const std::string& s) {
                                 return s == "-h" || s == "--help";
                             }) != args.end()) {
            const std::string usage = command_usage(kUsage, args[0]);
            if (!usage.empty()) {
                out << usage;
                return 0;
            }
        }
        Args a;
        std::string error;
        if (!parse_args(args, a, error)) {
            err << "songtool: " << error << "\n" << kUsage;
            return 1;
        }
        if (a.command == "check") return cmd_check(a, out, err);
        if (a.command == "compile") return cmd_compile(a, err);
        if (a.command == "decompile") return cmd_decompile(a, err);
        if (a.command == "render") return cmd_render(a, wav_limit_bytes, out, err);
        if (a.command == "play") return cmd_play(a, out, err);
        if (a.command == "plot") return cmd_plot(a, err);
        // parse_args lets only the seven known commands through, so what remains here is info. A
        // new command needs its own test above this line.
        return cmd_info(a, out, err);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler has to come first to give
        // this plainer message. Both handlers fall through to status 1.
        err << "songtool: out of memory\n";
    } catch (const std::exception& e) {
        err << "songtool: " << e.what() << '\n';
    }
    return 1;
}

}  // namespace halvenmoor::songtool
