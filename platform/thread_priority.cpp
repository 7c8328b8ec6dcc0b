#include "thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace halvenmoor {
namespace {

// Longest run of a real-time thread without blocking before SIGXCPU, in microseconds.
constexpr rlim_t kRealtimeRunLimitUs = 200000;
constexpr int kMaxRaisedThreads = 8;

// Kernel thread ids of the threads raised here; 0 marks a free entry.
std::atomic<pid_t> raised_threads[kMaxRaisedThreads];

extern "C" void on_realtime_overrun(int) {
    const struct sched_param normal {};
    for (auto& entry : raised_threads) {
        const pid_t tid = entry.exchange(0);
        if (tid != 0) sched_setscheduler(tid, SCHED_OTHER, &normal);
    }
}

// Sets the soft RLIMIT_RTTIME once and installs the SIGXCPU handler; false when the limit
// cannot be set (then no thread is raised).
bool set_realtime_run_limit() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
        const rlim_t soft = std::min(kRealtimeRunLimitUs, limit.rlim_max);
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > soft) {
            limit.rlim_cur = soft;
            if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return;
        }
        struct sigaction sa {};
        sa.sa_handler = on_realtime_overrun;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ok = sigaction(SIGXCPU, &sa, nullptr) == 0;
    });
    return ok;
}

// Takes a raised thread off the list when it ends, so that the handler never touches a
// thread id that the system has handed to someone else.
struct RaisedThreadEntry {
    std::atomic<pid_t>* entry = nullptr;
    pid_t tid = 0;
    ~RaisedThreadEntry() {
        if (entry != nullptr) {
            pid_t expected = tid;
            entry->compare_exchange_strong(expected, 0);
        }
    }
};
thread_local RaisedThreadEntry this_thread_entry;

void remember_raised_thread(pid_t tid) {
    if (this_thread_entry.entry != nullptr) return;
    for (auto& entry : raised_threads) {
        pid_t expected = 0;
        if (entry.compare_exchange_strong(expected, tid)) {
            this_thread_entry.entry = &entry;
            this_thread_entry.tid = tid;
            return;
        }
    }
}

bool try_fifo(int priority) {
    struct sched_param param {};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace

bool raise_thread_priority(int priority) {
    // The kernel's view of this thread: the policy may have been changed behind pthread's
    // back (by the SIGXCPU handler).
    int policy = sched_getscheduler(0);
    struct sched_param current {};
    if (policy < 0 || sched_getparam(0, &current) != 0) return false;
    policy &= ~SCHED_RESET_ON_FORK;
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && current.sched_priority >= priority)
        return false;
    priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO),
                          sched_get_priority_max(SCHED_FIFO));
    if (!set_realtime_run_limit()) return false;

    bool raised = try_fifo(priority);
    if (!raised) {
        // Without CAP_SYS_NICE the priority must stay within RLIMIT_RTPRIO.
        struct rlimit limit {};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur >= 1 && limit.rlim_cur < static_cast<rlim_t>(priority)) {
            const int allowed = static_cast<int>(limit.rlim_cur);
            const bool higher =
                !(policy == SCHED_FIFO || policy == SCHED_RR) || current.sched_priority < allowed;
            raised = higher && try_fifo(allowed);
        }
    }
    if (raised) remember_raised_thread(static_cast<pid_t>(syscall(SYS_gettid)));
    return raised;
}

void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace halvenmoor
