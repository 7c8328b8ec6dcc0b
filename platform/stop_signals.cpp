#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "console.h"

namespace halvenmoor {
namespace {

std::atomic<int> signals_received{0};

extern "C" void on_stop_signal(int sig) {
    if (signals_received.fetch_add(1) > 0) {
        restore_terminal();
        _exit(128 + sig);
    }
}

}  // namespace

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool stop_signal_received() {
    return signals_received.load() > 0;
}

}  // namespace halvenmoor
