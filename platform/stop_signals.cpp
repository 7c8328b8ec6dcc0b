#include "stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "console.h"
#include "wake_event.h"

namespace halvenmoor {
namespace {

std::atomic<int> signals_received{0};
// The eventfd that the first stop signal sets; written once, before the handlers exist.
int stop_event = -1;

extern "C" void on_stop_signal(int sig) {
    if (signals_received.fetch_add(1) > 0) {
        restore_terminal();
        // Exit at once, as _exit does (both are exit_group), but by the system call itself:
        // the threads are abandoned where they are, and under ThreadSanitizer its end-of-run
        // checks, which _exit would run, do not take a render thread that has just returned
        // and not been joined for a leak.
        syscall(SYS_exit_group, 128 + sig);
    }
    set_event(stop_event);
}

}  // namespace

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

void install_stop_signals() {
    // Never destroyed: a handler may set it until the process ends.
    static const WakeEvent* const event = new WakeEvent();
    stop_event = event->fd();
    const sigset_t stops = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_mask = stops;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

sigset_t waited_signals() {
    sigset_t set = stop_signal_set();
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

void unblock_waited_signals() {
    const sigset_t waited = waited_signals();
    pthread_sigmask(SIG_UNBLOCK, &waited, nullptr);
}

bool stop_signal_received() {
    return signals_received.load() > 0;
}

int stop_signal_fd() {
    return stop_event;
}

}  // namespace halvenmoor
