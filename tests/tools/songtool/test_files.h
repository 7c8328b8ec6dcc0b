#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/songtool/song_tool.h"

namespace halvenmoor::songtool::test {

// Runs a shell command and gives what it wrote to stdout and stderr together.
inline std::string command_output(const std::string& command, int& status) {
    std::string text;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return text;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    status = ::pclose(pipe);
    return text;
}

// A fresh folder under the system's temporary folder, removed when the test ends.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "songtool_test_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> fixture_songs(const std::string& dir) {
    std::vector<std::string> songs;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".yaml") songs.push_back(entry.path().string());
    std::sort(songs.begin(), songs.end());
    return songs;
}

// The samples of a 32-bit float WAV file as it stores them, found through its chunks; empty
// when the file is not one.
inline std::vector<float> read_float_wav(const std::string& path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
    bool is_float = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        const size_t body = at + 8;
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && body + 2 <= bytes.size())
            is_float = bytes[body] == 3 && bytes[body + 1] == 0;
        if (std::memcmp(&bytes[at], "data", 4) == 0) {
            if (!is_float) return {};
            std::vector<float> samples(std::min<size_t>(size, bytes.size() - body) / 4);
            if (!samples.empty()) std::memcpy(samples.data(), &bytes[body], 4 * samples.size());
            return samples;
        }
        at = body + size + (size & 1);
    }
    return {};
}

// Renders a fixture song with `songtool render --stems` and reads every stem by machine
// name (`NN-name.wav`), interleaved stereo, in the graph's 16-bit units (a stem stores them
// divided by 32768, which is exact). Empty when the render fails.
inline std::map<std::string, std::vector<float>> render_stems(const std::string& song_path) {
    TempDir dir;
    std::ostringstream out, err;
    const int status = run_songtool(
        {"render", song_path, "-o", dir.file("song.wav"), "--stems", dir.file("stems")}, out,
        err);
    std::map<std::string, std::vector<float>> stems;
    if (status != 0) return stems;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("stems"))) {
        const std::string file = entry.path().stem().string();
        std::vector<float> samples = read_float_wav(entry.path().string());
        for (float& v : samples) v *= 32768.0f;
        stems[file.substr(file.find('-') + 1)] = std::move(samples);
    }
    return stems;
}

}  // namespace halvenmoor::songtool::test
