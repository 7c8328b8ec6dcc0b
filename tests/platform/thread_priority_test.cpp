// Real-time priority, best effort: raised where the system allows it, never lowered, and
// taken back from a thread that runs away.
#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace halvenmoor {
namespace {

struct Policy {
    int policy = -1;  // without SCHED_RESET_ON_FORK
    bool reset_on_fork = false;
    int priority = -1;
};

Policy current_policy() {
    Policy p;
    // The kernel's own view of the calling thread (glibc's pthread calls may answer from a
    // copy that the SIGXCPU handler's change does not reach).
    struct sched_param param {};
    const int policy = sched_getscheduler(0);
    sched_getparam(0, &param);
    p.policy = policy & ~SCHED_RESET_ON_FORK;
    p.reset_on_fork = (policy & SCHED_RESET_ON_FORK) != 0;
    p.priority = param.sched_priority;
    return p;
}

// Runs `body` on a thread of its own, so that no policy leaks into the test's thread.
template <class Body>
void on_new_thread(Body body) {
    std::thread t(body);
    t.join();
}

TEST(ThreadPriority, RaisesANormalThreadToLowFifoOrLeavesItAlone) {
    on_new_thread([] {
        ASSERT_EQ(current_policy().policy, SCHED_OTHER);
        const bool raised = raise_thread_priority(kRenderThreadPriority);
        const Policy p = current_policy();
        if (!raised) {
            EXPECT_EQ(p.policy, SCHED_OTHER);  // refused: nothing changed
            return;
        }
        EXPECT_EQ(p.policy, SCHED_FIFO);
        EXPECT_TRUE(p.reset_on_fork);
        EXPECT_GE(p.priority, 1);
        EXPECT_LE(p.priority, kRenderThreadPriority);
        struct rlimit limit {};
        ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
        EXPECT_LE(limit.rlim_cur, 200000u);  // a soft limit on running without blocking
    });
}

TEST(ThreadPriority, NeverLowersAThreadAlreadyAbove) {
    on_new_thread([] {
        struct sched_param high {};
        high.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &high) != 0)
            GTEST_SKIP() << "real-time priorities are not allowed here";
        EXPECT_FALSE(raise_thread_priority(kRenderThreadPriority));
        const Policy p = current_policy();
        EXPECT_EQ(p.policy, SCHED_FIFO);
        EXPECT_EQ(p.priority, 10);
    });
}

TEST(ThreadPriority, AThreadThatNeverBlocksIsPutBackToNormal) {
    on_new_thread([] {
        if (!raise_thread_priority(kRenderThreadPriority))
            GTEST_SKIP() << "real-time priorities are not allowed here";
        // Busy, never blocking: after 200 ms of real-time running SIGXCPU comes, and the
        // thread goes back to the normal policy instead of the process being killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (current_policy().policy == SCHED_FIFO &&
               std::chrono::steady_clock::now() < deadline) {
        }
        EXPECT_EQ(current_policy().policy, SCHED_OTHER);
    });
}

}  // namespace
}  // namespace halvenmoor
