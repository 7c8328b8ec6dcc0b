#include "song_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "image_check.h"
#include "param_values.h"
#include "player/block_render.h"
#include "player/machine_factory.h"
#include "player/machine_types.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "player/wav_dump.h"
#include "song_length.h"
#include "song_reader.h"
#include "song_writer.h"
#include "stem_writer.h"

namespace halvenmoor::songtool {
namespace {

// Larger files are not songs; this keeps a mistaken argument from filling memory.
constexpr uintmax_t kMaxFileBytes = uintmax_t{256} << 20;

const char* const kUsage =
    "usage: songtool check FILE\n"
    "       songtool compile SONG.yaml -o OUT.img\n"
    "       songtool decompile FILE -o SONG.yaml\n"
    "       songtool render FILE -o OUT.wav [--stems DIR] [--seconds S]\n"
    "       songtool info FILE\n"
    "FILE is a YAML song (.yaml, .yml) or a stored image (.img).\n";

enum class FileKind { yaml, image, unknown };

FileKind kind_of(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext == ".yaml" || ext == ".yml") return FileKind::yaml;
    if (ext == ".img") return FileKind::image;
    return FileKind::unknown;
}

bool read_file(const std::string& path, std::string& data, Diagnostics& diagnostics) {
    std::error_code ec;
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

// Writes `bytes` to `path` through a temporary file in the same folder and a rename, so
// that a failed write leaves no partial file and an old file stays as it was.
bool write_file(const std::string& path, const void* bytes, size_t size, std::string& error) {
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes, 1, size, f) == size;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": cannot write: " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

void report_image_error(const SongImageError& e, Diagnostics& diagnostics) {
    diagnostics.error_at_offset(
        static_cast<int64_t>(e.offset()),
        (e.record() >= 0 ? "record " + std::to_string(e.record()) + ": " : std::string()) +
            e.detail());
}

std::string mm_ss(uint64_t frames) {
    const uint64_t seconds = frames / kSampleRate;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

struct Args {
    std::string command;
    std::string file;
    std::string output;
    std::string stems;
    double seconds = -1.0;
};

// Parses the command line; false with a message on any argument it does not take.
bool parse_args(const std::vector<std::string>& args, Args& a, std::string& error) {
    if (args.empty()) {
        error = "no command";
        return false;
    }
    a.command = args[0];
    if (a.command != "check" && a.command != "compile" && a.command != "decompile" &&
        a.command != "render" && a.command != "info") {
        error = "unknown command '" + a.command + "'";
        return false;
    }
    const bool takes_output =
        a.command == "compile" || a.command == "decompile" || a.command == "render";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        if (arg == "-o" && takes_output) {
            if (!value(a.output)) return false;
        } else if (arg == "--stems" && a.command == "render") {
            if (!value(a.stems)) return false;
        } else if (arg == "--seconds" && a.command == "render") {
            std::string s;
            if (!value(s)) return false;
            const auto v = parse_number(s);
            if (!v || *v <= 0.0 || *v > 1e7) {
                error = "--seconds needs a number of seconds above 0";
                return false;
            }
            a.seconds = *v;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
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
        return false;
    }
    if (takes_output && a.output.empty()) {
        error = a.command + " needs -o OUT";
        return false;
    }
    if (a.command == "compile" && kind_of(a.file) != FileKind::yaml) {
        error = "compile reads a YAML song (.yaml, .yml)";
        return false;
    }
    return true;
}

class ProgressBar {
  public:
    ProgressBar(std::ostream& err, uint64_t total_blocks)
        : err_(err), total_(total_blocks), active_(::isatty(2) == 1 && total_blocks > 0) {}

    void update(uint64_t blocks) {
        if (!active_) return;
        const int percent = static_cast<int>(std::min<uint64_t>(100, blocks * 100 / total_));
        if (percent == shown_) return;
        shown_ = percent;
        const int filled = percent * 40 / 100;
        err_ << "\r[" << std::string(filled, '#') << std::string(40 - filled, ' ') << "] "
             << percent << "% " << mm_ss(blocks * kBlockFrames) << " / "
             << mm_ss(total_ * kBlockFrames) << std::flush;
    }
    void finish() {
        if (active_ && shown_ >= 0) err_ << '\n';
    }

  private:
    std::ostream& err_;
    uint64_t total_;
    bool active_;
    int shown_ = -1;
};

int cmd_check(const Args& a, std::ostream& err) {
    Diagnostics d(a.file);
    LoadedSong song;
    const bool ok = load_song_file(a.file, d, song);
    d.print(err);
    return ok ? 0 : 1;
}

int cmd_compile(const Args& a, std::ostream& err) {
    Diagnostics d(a.file);
    LoadedSong song;
    const bool ok = load_song_file(a.file, d, song);
    d.print(err);
    if (!ok) return 1;
    std::string error;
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

int cmd_render(const Args& a, std::ostream& err) {
    Diagnostics d(a.file);
    LoadedSong loaded;
    const bool ok = load_song_file(a.file, d, loaded);
    d.print(err);
    if (!ok) return 1;
    std::unique_ptr<Song> song;
    try {
        song = decode_song(loaded.stored);
        create_machines(*song);
    } catch (const SongImageError& e) {
        err << a.file << ": error: " << e.what() << '\n';
        return 1;
    }
    StemWriter stems;
    std::string error;
    if (!a.stems.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(a.stems, ec);
        if (!stems.open(a.stems, loaded.machine_names, error)) {
            err << error << '\n';
            return 1;
        }
        song->observer = &stems;
    }
    uint64_t max_blocks = UINT64_MAX;
    if (a.seconds > 0.0)
        max_blocks = static_cast<uint64_t>(std::ceil(a.seconds * kSampleRate / kBlockFrames));
    const uint64_t total = std::min<uint64_t>(max_blocks, song_length(*song).frames / kBlockFrames);

    const std::string temp = a.output + ".tmp" + std::to_string(::getpid());
    WavDump wav;
    if (!wav.create(temp, error)) {
        err << a.output << ": cannot write: " << error << '\n';
        return 1;
    }
    ProgressBar progress(err, total);
    uint64_t blocks = 0;
    render_offline(
        *song,
        [&](const int16_t* frames, int count) {
            wav.append(frames, count);
            if (!a.stems.empty()) stems.end_block(count);
            progress.update(++blocks);
        },
        max_blocks);
    progress.finish();
    song->observer = nullptr;
    const bool wav_ok = wav.complete();
    if (!wav_ok || std::rename(temp.c_str(), a.output.c_str()) != 0) {
        err << a.output << ": cannot write: " << std::strerror(errno) << '\n';
        std::remove(temp.c_str());
        return 1;
    }
    if (!a.stems.empty() && !stems.complete(error)) {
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
    const std::unique_ptr<Song> song = decode_song(loaded.stored);
    const auto& names = loaded.machine_names;
    size_t width = 4;
    for (const std::string& n : names) width = std::max(width, n.size());
    out << "machines:\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %5s  %-*s  %-9s  %6s  %s\n", "index",
                  static_cast<int>(width), "name", "type", "tracks", "inputs");
    out << line;
    for (size_t i = 0; i < song->slots.size(); ++i) {
        const MachineSlot& slot = song->slots[i];
        const std::vector<int32_t>& inputs = i == 0 ? song->master_inputs : slot.input_indices;
        std::string list;
        for (int32_t k : inputs) list += (list.empty() ? "" : ", ") + names[k];
        std::snprintf(line, sizeof line, "  %5zu  %-*s  %-9s  %6u  ", i, static_cast<int>(width),
                      names[i].c_str(), std::string(machine_type_info(slot.type)->name).c_str(),
                      unsigned{slot.track_count});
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
        std::vector<std::string>& names = out.pattern_names.emplace_back();
        for (size_t p = 0; p < slot.patterns.size(); ++p) names.push_back("p" + std::to_string(p));
    }
    return !diagnostics.has_errors();
}

std::string decompile_image(const std::vector<uint8_t>& stored, Diagnostics& diagnostics) {
    std::unique_ptr<Song> song;
    try {
        song = decode_song(stored);
    } catch (const SongImageError& e) {
        report_image_error(e, diagnostics);
        return {};
    }
    std::string text = write_song(*song, diagnostics);
    if (text.empty()) return {};
    Diagnostics again("(decompiled text)");
    const std::vector<uint8_t> recompiled = compile_song(text, again);
    if (again.has_errors()) {
        for (const Diagnostic& d : again.all())
            if (!d.warning)
                diagnostics.error_in_file("the decompiled song does not compile: " +
                                          again.format(d));
        return {};
    }
    if (recompiled != stored)
        diagnostics.warning(0, 0,
                            "compiling the decompiled song gives an image of " +
                                std::to_string(recompiled.size()) + " bytes instead of " +
                                std::to_string(stored.size()) +
                                ": the image stores some blocks in a longer form than needed; the "
                                "song plays the same");
    return text;
}

int run_songtool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
            out << kUsage;
            return 0;
        }
        Args a;
        std::string error;
        if (!parse_args(args, a, error)) {
            err << "songtool: " << error << "\n" << kUsage;
            return 1;
        }
        if (a.command == "check") return cmd_check(a, err);
        if (a.command == "compile") return cmd_compile(a, err);
        if (a.command == "decompile") return cmd_decompile(a, err);
        if (a.command == "render") return cmd_render(a, err);
        return cmd_info(a, out, err);
    } catch (const std::bad_alloc&) {
        err << "songtool: out of memory\n";
    } catch (const std::exception& e) {
        err << "songtool: " << e.what() << '\n';
    }
    return 1;
}

}  // namespace halvenmoor::songtool
