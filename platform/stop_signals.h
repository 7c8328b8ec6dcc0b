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
// The player's asynchronous signals are taken by its main thread alone, in its wait: the
// stop signals here, and the terminal's stop and continue (console.h). install_stop_signals
// blocks the stop signals in the calling thread, and so in every thread that it starts from
// then on; the console's wait is a ppoll that lets all of waited_signals() through while it
// sleeps, and unblock_waited_signals() lets them through for good after the wait (so that a
// second stop signal exits during the stop). So a signal always ends the wait at once, even
// where a signal that reaches another thread, or the main thread just before a blocking
// call, would be held back until that thread's next call (as ThreadSanitizer does), and no
// other thread (the render thread) is interrupted by one. A signal that comes before the
// wait is held until the wait, which then ends at once.
void install_stop_signals();
// SIGINT, SIGTERM and SIGHUP.
sigset_t stop_signal_set();
// The stop signals, SIGTSTP and SIGCONT.
sigset_t waited_signals();
// Lets waited_signals() reach the calling thread at any time.
void unblock_waited_signals();
bool stop_signal_received();
// Readable (by poll) from the first stop signal on; -1 before install_stop_signals.
int stop_signal_fd();

}  // namespace halvenmoor
