// The player as a user runs it: a player built from a short fixture song, played silently
// at 50 times real time.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "player/wav_dump.h"

namespace halvenmoor {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
std::string read_text(const fs::path& p) {
    const auto b = read_file(p);
    return {b.begin(), b.end()};
}

// True when `text` equals `pattern`, where each '#' in the pattern stands for a number with
// any spaces before it (the cycle counts, which vary from run to run).
bool matches(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '#') {
            if (t >= text.size() || text[t] != pattern[p]) return false;
            ++t;
            continue;
        }
        while (t < text.size() && text[t] == ' ') ++t;
        const size_t digits = t;
        while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
        if (t == digits) return false;
    }
    return t == text.size();
}

struct PlayerRun {
    int status;
    std::string out;
    fs::path dir;
};

// Runs the fixture player in a fresh folder: `input` is a shell redirection or pipe
// prefix for its standard input.
PlayerRun run_player(const std::string& audio, const std::string& args, const std::string& input) {
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() / ("halvenmoor_e2e_" + std::to_string(getpid()) +
                                                      "_" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string command = "cd " + dir.string() + " && " + input +
                                " HALVENMOOR_AUDIO=" + audio + " " + E2E_PLAYER + " " + args +
                                " > stdout 2> stderr";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir / "stdout"), dir};
}

TEST(EndToEnd, PlaysToTheEndAndDumpsWhatTheOfflineRendererRenders) {
    const PlayerRun run = run_player("silent:50", "-wav", "</dev/null");
    EXPECT_EQ(run.status, 0);
    // 25 ticks of 3,528 frames: 690 blocks, 23 tick starts inside a block, so 713 process
    // calls; the span has no input, so each call counts one frame. It ends muted.
    EXPECT_TRUE(matches(run.out,
                        "Now playing: Zumrik - Halvenmoor\n"
                        "Dumping wav...\n"
                        "Press a key to stop...\n"
                        "Stopping...\n"
                        " 0 =       master:            0 (       0 samples, 0 clocks per sample) \n"
                        " 1 =         span:# (     713 samples, # clocks per sample) mute\n"))
        << run.out;

    auto song = decode_song(read_file(E2E_IMAGE));
    create_machines(*song);
    const auto offline = render_wav(*song);
    const auto dumped = read_file(run.dir / "zumrik_-_halvenmoor.wav");
    EXPECT_EQ(dumped.size(), 44u + 689u * 512u);  // 88,200 frames: 689 whole blocks, then the end
    EXPECT_TRUE(dumped == offline) << dumped.size() << " vs " << offline.size();
    fs::remove_all(run.dir);
}

TEST(EndToEnd, AnythingButExactlyDashWavPlaysWithoutADump) {
    for (const std::string args : {"-wav x", "-WAV", "-wavx", "x -wav", "\"\""}) {
        const PlayerRun run = run_player("silent:50", args, "</dev/null");
        EXPECT_EQ(run.status, 0) << args;
        EXPECT_EQ(run.out.substr(0, run.out.find("Stopping")),
                  "Now playing: Zumrik - Halvenmoor\n"
                  "Run with -wav flag to dump song to .wav\n"
                  "Press a key to stop...\n")
            << args;
        EXPECT_FALSE(fs::exists(run.dir / "zumrik_-_halvenmoor.wav")) << args;
        fs::remove_all(run.dir);
    }
}

TEST(EndToEnd, WithoutADeviceTheDumpIsAnEmptyWavAndAKeyStops) {
    // No device: nothing is rendered and the player waits; a byte on stdin is the key.
    const PlayerRun run = run_player("none", "-wav", "printf x |");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.substr(0, run.out.find(" 0 =")),
              "Now playing: Zumrik - Halvenmoor\n"
              "Dumping wav...\n"
              "Press a key to stop...\n"
              "Stopping...\n");
    const auto wav = read_file(run.dir / "zumrik_-_halvenmoor.wav");
    const auto empty = wav_header(36, 0);
    EXPECT_EQ(wav, std::vector<uint8_t>(empty.begin(), empty.end()));
    fs::remove_all(run.dir);
}

}  // namespace
}  // namespace halvenmoor
