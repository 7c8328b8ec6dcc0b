// What the render report adds to `songtool render`: for each song, pairs of runs of
// `songtool render SONG -o OUT --no-report` (nothing watches the render) and of the same with
// the report, one after the other and in turn which goes first, so that both see the machine
// as loaded. Prints the medians of each side and the median of the pairs' ratios, in wall
// time and in processor time (user and system, of the run alone).
//
//   report_cost SONGTOOL OUT.wav PAIRS SONG.yaml...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

struct Run {
    double wall_ms;
    double cpu_ms;
};

// Runs the command with its output thrown away; exits when it fails.
Run run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "report_cost: %s failed\n", command.back().c_str());
        std::exit(1);
    }
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3; };
    return {std::chrono::duration<double, std::milli>(end - start).count(),
            ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: report_cost SONGTOOL OUT.wav PAIRS SONG.yaml...\n");
        return 2;
    }
    const std::string tool = argv[1], out = argv[2];
    const int pairs = std::max(1, std::atoi(argv[3]));
    std::printf("%-22s %22s %22s %9s %9s\n", "song", "wall ms (bare, report)",
                "cpu ms (bare, report)", "wall +%", "cpu +%");
    for (int s = 4; s < argc; ++s) {
        const std::vector<std::string> bare = {tool, "render", argv[s], "-o", out, "--no-report"};
        const std::vector<std::string> report = {tool, "render", argv[s], "-o", out};
        run(bare);  // the files in the cache
        run(report);
        std::vector<double> wall[2], cpu[2], wall_ratio, cpu_ratio;
        for (int p = 0; p < pairs; ++p) {
            Run a{}, b{};
            if (p % 2 == 0) {
                a = run(bare);
                b = run(report);
            } else {
                b = run(report);
                a = run(bare);
            }
            wall[0].push_back(a.wall_ms);
            wall[1].push_back(b.wall_ms);
            cpu[0].push_back(a.cpu_ms);
            cpu[1].push_back(b.cpu_ms);
            wall_ratio.push_back(b.wall_ms / a.wall_ms);
            if (a.cpu_ms > 0.0) cpu_ratio.push_back(b.cpu_ms / a.cpu_ms);
        }
        std::string name = argv[s];
        name = name.substr(name.find_last_of('/') + 1);
        char walls[64], cpus[64];
        std::snprintf(walls, sizeof walls, "%.2f, %.2f", median(wall[0]), median(wall[1]));
        std::snprintf(cpus, sizeof cpus, "%.2f, %.2f", median(cpu[0]), median(cpu[1]));
        std::printf("%-22s %22s %22s %+9.1f %+9.1f\n", name.c_str(), walls, cpus,
                    100.0 * (median(wall_ratio) - 1.0),
                    cpu_ratio.empty() ? 0.0 : 100.0 * (median(cpu_ratio) - 1.0));
        std::fflush(stdout);
    }
    return 0;
}
