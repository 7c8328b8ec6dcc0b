#pragma once

// A private PulseAudio server with a null sink (44,100 Hz, no rewinds) for the tests that
// play in real time through a real sound server. It lives in its own runtime folder, takes
// clients without a cookie, and is stopped by its pid.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "tsan_suppressions.h"

namespace halvenmoor::testing {

inline constexpr const char* kPulseAudio = "/usr/bin/pulseaudio";

class PulseServer {
  public:
    PulseServer() : dir_(fresh_folder("pulse")) {
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir_ / "home");
        ChildOptions options;
        options.argv = {kPulseAudio,
                        "-n",
                        "--daemonize=no",
                        "--exit-idle-time=-1",
                        "--disallow-exit",
                        "--log-level=error",
                        "-L",
                        "module-null-sink sink_name=test rate=44100 norewinds=1",
                        "-L",
                        "module-native-protocol-unix auth-anonymous=1"};
        options.env = environment();
        options.cwd = dir_;
        server_ = std::make_unique<Child>(options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(socket()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running_ = fs::exists(socket());
    }

    ~PulseServer() { stop(); }

    bool running() const { return running_; }
    fs::path socket() const { return dir_ / "run" / "pulse" / "native"; }
    pid_t pid() const { return server_->pid(); }

    // What a client needs in its environment to find this server (and no other), and, for
    // a client built with ThreadSanitizer, to pass over PulseAudio's own threads.
    std::vector<std::pair<std::string, std::string>> environment() const {
        const fs::path suppressions = dir_ / "tsan.supp";
        std::ofstream(suppressions) << kPulseTsanSuppressions;
        const char* tsan = std::getenv("TSAN_OPTIONS");
        return {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", (dir_ / "home").string()},
                {"PULSE_SERVER", "unix:" + socket().string()},
                {"TSAN_OPTIONS", std::string(tsan ? tsan : "") + (tsan && *tsan ? ":" : "") +
                                     "suppressions=" + suppressions.string()}};
    }

    void stop() {
        if (server_ && !stopped_) {
            kill(server_->pid(), SIGTERM);
            server_->finish(std::chrono::seconds(10));
            stopped_ = true;
        }
    }

  private:
    fs::path dir_;
    std::unique_ptr<Child> server_;
    bool running_ = false;
    bool stopped_ = false;
};

// While it lives, this process's environment leads PulseAudio clients (and ALSA's `pulse`
// PCM) in this process to `server`.
class ClientEnvironment {
  public:
    explicit ClientEnvironment(const PulseServer& server) : vars_(server.environment()) {
        vars_.resize(3);  // not TSAN_OPTIONS, which is for child processes
        for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
    }
    ~ClientEnvironment() {
        for (const auto& [k, v] : vars_) unsetenv(k.c_str());
    }
    ClientEnvironment(const ClientEnvironment&) = delete;
    ClientEnvironment& operator=(const ClientEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::string>> vars_;
};

inline bool pulseaudio_installed() {
    return access(kPulseAudio, X_OK) == 0;
}

}  // namespace halvenmoor::testing
