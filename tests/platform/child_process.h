#pragma once

// Runs a player (or a sound server) as a child process, the way a user or a script would:
// its own environment additions, working folder and standard input, its stdout read by the
// test as it arrives.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace halvenmoor::testing {

namespace fs = std::filesystem;

inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string read_text(const fs::path& p) {
    const auto b = read_file(p);
    return {b.begin(), b.end()};
}

// A fresh, empty folder under the temporary folder.
inline fs::path fresh_folder(const std::string& name) {
    static int counter = 0;
    const fs::path dir =
        fs::temp_directory_path() / ("halvenmoor_platform_" + std::to_string(getpid()) + "_" +
                                     name + "_" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

enum class Input { dev_null, closed, pipe, terminal };

struct ChildOptions {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) ours
    fs::path cwd;
    Input input = Input::dev_null;
    // With Input::terminal: the player itself leads the terminal's session (as `ssh -t host
    // player` runs it) instead of running as a shell's foreground job. Its process group is
    // then orphaned, and the kernel discards the stop signals sent to it.
    bool leads_session = false;
};

struct ChildResult {
    bool exited = false;  // false when it had to be killed at the deadline
    int status = -1;      // exit status, or 128 + signal when a signal ended it
    std::string out;      // stdout (and, on a terminal, stderr too)
    std::string err;      // stderr, when not on a terminal
    double wall_seconds = 0.0;
    double cpu_seconds = 0.0;  // user + system
};

// A running child. Its stdout is a pipe that the test reads (on a terminal: the terminal's
// master side); its stderr goes to a file in its folder.
class Child {
  public:
    explicit Child(const ChildOptions& options) {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const auto& [k, v] : options.env) replaced |= entry.starts_with(k + "=");
            if (!replaced) env_strings.push_back(entry);
        }
        for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = options.argv;
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::string cwd = options.cwd.string();
        err_path_ = options.cwd / "stderr";
        const std::string err_path = err_path_.string();

        int out_pipe[2] = {-1, -1};
        int in_pipe[2] = {-1, -1};
        int slave = -1;
        if (options.input == Input::terminal) {
            if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
            terminal_slave_ = slave;
        } else {
            if (pipe(out_pipe) != 0) return;
            if (options.input == Input::pipe && pipe(in_pipe) != 0) return;
        }
        started_ = std::chrono::steady_clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to exec. A test that dies leaves no
            // player or server behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            if (options.input == Input::terminal) {
                // As a shell does it: a session on the terminal, and the player as the
                // foreground job in a process group of its own, whose parent (this process)
                // stays in the session, so that the job can be stopped.
                setsid();
                ioctl(slave, TIOCSCTTY, 0);
                dup2(slave, 0);
                dup2(slave, 1);
                dup2(slave, 2);
                ::close(master_);
                if (slave > 2) ::close(slave);
                if (options.leads_session) {
                    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
                    execve(argv[0], argv.data(), envp.data());
                    _exit(127);
                }
                const pid_t job = fork();
                if (job == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGTERM);
                    setpgid(0, 0);
                    signal(SIGTTOU, SIG_IGN);
                    tcsetpgrp(0, getpid());
                    signal(SIGTTOU, SIG_DFL);
                    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
                    execve(argv[0], argv.data(), envp.data());
                    _exit(127);
                }
                setpgid(job, job);
                int status = 0;
                while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
                }
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            } else {
                const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out_pipe[1], 1);
                dup2(err, 2);
                if (options.input == Input::dev_null) {
                    const int null = ::open("/dev/null", O_RDONLY);
                    dup2(null, 0);
                } else if (options.input == Input::pipe) {
                    dup2(in_pipe[0], 0);
                    ::close(in_pipe[1]);
                } else {
                    ::close(0);
                }
                ::close(out_pipe[0]);
            }
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (options.input == Input::terminal) {
            output_fd_ = master_;
        } else {
            ::close(out_pipe[1]);
            output_fd_ = out_pipe[0];
            if (options.input == Input::pipe) {
                ::close(in_pipe[0]);
                input_fd_ = in_pipe[1];
            }
        }
        fcntl(output_fd_, F_SETFL, fcntl(output_fd_, F_GETFL) | O_NONBLOCK);
    }

    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {output_fd_, input_fd_, terminal_slave_})
            if (fd >= 0) ::close(fd);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The write end of the child's stdin pipe, or the terminal's master side.
    int input_fd() const { return master_ >= 0 ? master_ : input_fd_; }
    // The terminal's foreground process group: the player's, or the shell's when the shell
    // runs the player in the background (terminal input only).
    pid_t foreground_group() const { return tcgetpgrp(master_); }
    // The terminal's slave side, which the test keeps open (terminal input only).
    int terminal_slave() const { return terminal_slave_; }
    void close_input() {
        if (input_fd_ >= 0) ::close(input_fd_);
        input_fd_ = -1;
    }
    const std::string& output() const { return out_; }

    // Reads stdout until it holds `text`; false when it does not within `timeout`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!drain(10)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Waits until process `pid` (this child or the job on its terminal) is stopped or,
    // with `stopped` false, runs again; false when that does not happen within `timeout`.
    bool wait_state(pid_t pid, bool stopped, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() &&
                (stat[paren + 2] == 'T') == stopped)
                return true;
            drain(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // True while the child has not ended (it is not reaped here).
    bool running() {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    // Waits for the end, killing the child at `timeout`.
    ChildResult finish(std::chrono::milliseconds timeout) {
        ChildResult result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        struct rusage usage {};
        for (;;) {
            const pid_t r = wait4(pid_, &status, WNOHANG, &usage);
            if (r == pid_) {
                result.exited = true;
                break;
            }
            drain(0);
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                wait4(pid_, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reaped_ = true;
        result.wall_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        result.cpu_seconds =
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
        while (drain(0)) {
        }
        result.out = out_;
        if (master_ < 0) result.err = read_text(err_path_);
        return result;
    }

  private:
    // Reads what stdout holds now; true when it read anything.
    bool drain(int wait_ms) {
        struct pollfd p {
            output_fd_, POLLIN, 0
        };
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(output_fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        out_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int output_fd_ = -1;
    int input_fd_ = -1;
    int master_ = -1;
    int terminal_slave_ = -1;
    fs::path err_path_;
    std::string out_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace halvenmoor::testing
