#include "stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "console.h"
#include "wake_event.h"

namespace halvenmoor {
namespace {

std::atomic<int> signals_received{0};
// An eventfd that the first stop signal sets; written once, before the handlers exist.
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

void install_stop_signals() {
    if (stop_event < 0) stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

bool stop_signal_received() {
    return signals_received.load() > 0;
}

int stop_signal_fd() {
    return stop_event;
}

}  // namespace halvenmoor
