// The dump as a run leaves it, however the run ends: a valid WAV file of the audio it holds,
// whether the run was killed, its stdout went away, it had no device, or the file could not
// take all the audio (which the player reports, on stderr and in its exit status).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "player/machine_factory.h"
#include "player/offline_render.h"
#include "player/song_image.h"
#include "player/wav_dump.h"
#include "wav_check.h"

namespace halvenmoor {
namespace {

using namespace testing;
using std::chrono::seconds;

// A valid WAV file of what it holds: the sizes agree with its length, the audio is whole
// frames, and it is the beginning of what the song renders.
void expect_valid_prefix(const std::vector<uint8_t>& wav, const std::vector<uint8_t>& whole) {
    ASSERT_GE(wav.size(), 44u);
    const auto header =
        wav_header(static_cast<uint32_t>(wav.size() - 8), static_cast<uint32_t>(wav.size() - 44));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), wav.begin()));
    EXPECT_EQ((wav.size() - 44) % 4, 0u);
    ASSERT_LE(wav.size(), whole.size());
    EXPECT_TRUE(std::equal(wav.begin() + 44, wav.end(), whole.begin() + 44));
}

std::vector<uint8_t> rendered(const char* image) {
    auto song = decode_song(read_file(image));
    create_machines(*song);
    return render_wav(*song);
}

TEST(Dump, AKilledRunLeavesAValidWavOfWhatItWrote) {
    // SIGKILL 1.2 s in: the header was last brought up to date at most 0.19 s of audio
    // before, or one write before that when the kill came between a write and the update.
    const fs::path dir = fresh_folder("killed");
    Child child({{SHORT_PLAYER, "-wav"}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    kill(child.pid(), SIGKILL);
    const ChildResult r = child.finish(seconds(20));
    EXPECT_EQ(r.status, 128 + SIGKILL);
    const auto wav = read_file(dir / "zumrik_-_halvenmoor.wav");
    expect_cut_wav(wav);
    // What the header counts is the song's beginning: 1.2 s played and 0.74 s ahead in
    // the ring, less what was not yet written.
    const std::vector<uint8_t> counted(wav.begin(), wav.begin() + 44 + le32(wav, 40));
    EXPECT_GT(counted.size(), 44u + 176400u * (12 - 2) / 10);
    const std::vector<uint8_t> whole = rendered(SHORT_IMAGE);
    ASSERT_LE(counted.size(), whole.size());
    EXPECT_TRUE(std::equal(counted.begin() + 44, counted.end(), whole.begin() + 44));
}

TEST(Dump, AStdoutThatGoesAwayDoesNotEndTheRun) {
    // `halvenmoor -wav | head -c 10`: the reader leaves after the first bytes; the player
    // still plays the song to its end and completes the dump.
    const fs::path dir = fresh_folder("sigpipe");
    const std::string script = std::string(SHORT_PLAYER) +
                               " -wav 2>player_err | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}";
    Child child(
        {{"/bin/bash", "-c", script}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, Input::dev_null});
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << read_text(dir / "player_err");
    EXPECT_EQ(read_file(dir / "zumrik_-_halvenmoor.wav"), rendered(SHORT_IMAGE));
}

TEST(Dump, WithoutADeviceASignalLeavesAnEmptyValidWav) {
    const fs::path dir = fresh_folder("none");
    Child child({{LONG_PLAYER, "-wav"}, {{"HALVENMOOR_AUDIO", "none"}}, dir, Input::dev_null});
    ASSERT_TRUE(child.wait_for_output("Press a key to stop...\n", seconds(20)));
    kill(child.pid(), SIGINT);
    const ChildResult r = child.finish(seconds(20));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    const auto empty = wav_header(36, 0);
    EXPECT_EQ(read_file(dir / "zumrik_-_halvenmoor.wav"),
              std::vector<uint8_t>(empty.begin(), empty.end()));
}

TEST(Dump, AFileThatRefusesWritesIsReportedAndLeftValid) {
    // A file size limit of 200 KiB (bash counts 1,024-byte blocks; 1.16 s of audio): the writes
    // beyond it fail (SIGXFSZ is ignored), the player plays on, says so at the end and exits 1; the
    // file holds the audio up to the limit as a valid WAV file.
    const fs::path dir = fresh_folder("refused");
    const std::string script = std::string("ulimit -f 200; exec ") + SHORT_PLAYER + " -wav";
    Child child(
        {{"/bin/bash", "-c", script}, {{"HALVENMOOR_AUDIO", "silent"}}, dir, Input::dev_null});
    const ChildResult r = child.finish(seconds(60));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("halvenmoor: writing zumrik_-_halvenmoor.wav failed (File too large); "
                         "it holds the first 0:01\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Stopping...\n 0 =       master:"), std::string::npos) << r.out;
    const auto wav = read_file(dir / "zumrik_-_halvenmoor.wav");
    EXPECT_LE(wav.size(), 200u * 1024u);
    EXPECT_GT(wav.size(), 200u * 1024u - 32768u - 4u);
    expect_valid_prefix(wav, rendered(SHORT_IMAGE));
}

}  // namespace
}  // namespace halvenmoor
