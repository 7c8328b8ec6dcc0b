#pragma once

#include <signal.h>

namespace halvenmoor {

// SIGINT, SIGTERM and SIGHUP ask the player to stop as a key press would: the first one
// makes stop_signal_fd() readable. A second such signal restores the terminal and exits at
// once with 128 + the signal number, leaving every thread where it is.
//
// SIGPIPE and SIGXFSZ are ignored: a reader of stdout that went away (`| head`) or a dump
// that passes the file size limit makes a write fail, which the player reports, instead of
// ending the player before it has completed the dump.
//
// install_stop_signals also blocks the stop signals in the calling thread, and so in every
// thread that it starts from then on: they reach the process only where a thread lets them
// through, in the console's wait (a ppoll that unblocks them while it sleeps) and after
// unblock_stop_signals. So a signal always ends the wait at once, even where a signal that
// arrives just before a blocking call is held back until the next call (as ThreadSanitizer
// does), and no other thread is interrupted by one. A signal that comes before the wait is
// held until the wait, which then ends at once.
void install_stop_signals();
// Lets the stop signals reach the calling thread at any time (after the wait, so that a
// second one exits during the stop).
void unblock_stop_signals();
// SIGINT, SIGTERM and SIGHUP.
sigset_t stop_signal_set();
bool stop_signal_received();
// Readable (by poll) from the first stop signal on; -1 before install_stop_signals.
int stop_signal_fd();

}  // namespace halvenmoor
