#include "platform/wake_event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace halvenmoor {
namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeEvent, SetClearAndWait) {
    WakeEvent e;
    ASSERT_GE(e.fd(), 0);
    EXPECT_FALSE(readable(e.fd()));
    EXPECT_FALSE(e.wait_for(0ns));
    // Set twice: one clear undoes both.
    e.set();
    e.set();
    EXPECT_TRUE(readable(e.fd()));
    e.clear();
    EXPECT_FALSE(readable(e.fd()));
    e.clear();  // harmless when not set
    // A wait takes the setting and leaves the event clear.
    e.set();
    EXPECT_TRUE(e.wait_for(0ns));
    EXPECT_FALSE(readable(e.fd()));
    // Not set: the wait lasts its limit.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.wait_for(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
    set_event(-1);  // nothing to set: nothing happens
}

TEST(WakeEvent, ASetOnAnotherThreadEndsTheWait) {
    WakeEvent e;
    for (int round = 0; round < 20; ++round) {
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
            e.set();
        });
        // Well within the limit: the wait ends when the event is set, not at the limit.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(e.wait_for(60s));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
        setter.join();
    }
}

WakeEvent* from_handler = nullptr;
extern "C" void set_from_handler(int) {
    set_event(from_handler->fd());
}

TEST(WakeEvent, ASignalHandlerSetsItAndOtherSignalsDoNotEndTheWait) {
    WakeEvent e;
    from_handler = &e;
    struct sigaction sa {
    }, old_usr1{}, old_usr2{};
    sa.sa_handler = set_from_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_usr1);
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR2, &sa, &old_usr2);
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        // An unrelated signal first: the wait goes on.
        std::this_thread::sleep_for(5ms);
        pthread_kill(waiter, SIGUSR2);
        std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(done.load());
        pthread_kill(waiter, SIGUSR1);
    });
    EXPECT_TRUE(e.wait_for(60s));
    done.store(true);
    sender.join();
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    from_handler = nullptr;
}

}  // namespace
}  // namespace halvenmoor
