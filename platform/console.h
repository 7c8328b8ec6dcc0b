#pragma once

#include <span>

namespace halvenmoor {

// The player's keyboard.
//
// On a terminal that the player owns (its controlling terminal, with the player's process
// group in the foreground) the terminal is put into non-canonical, no-echo mode, signals
// kept, while the console exists. The settings are restored on every way out: the normal
// end, exit(), a second stop signal, an uncaught exception, and a stop (SIGTSTP, Ctrl-Z).
// They are put back whenever the player finds itself in the foreground again: on continue
// (SIGCONT), when a wait sees it (a shell's `fg` of a job running in the background sends
// no SIGCONT), and when a stop did not happen (the kernel discards Ctrl-Z for a player that
// leads its own session). Keys count only while the player is in the foreground, and the
// key that ends a wait is consumed, so that it never reaches the shell's command line.
//
// When stdin is not a terminal, waiting data counts as a key. End of file, a hang-up or a
// closed stdin make the console stop watching stdin for good, so that the player plays to
// the end. Closed descriptors 0 to 2 are opened on /dev/null first, so that no file opened
// later takes their place.
class Console {
  public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Sleeps until a key is pending (true), or one of `events` is readable, a signal
    // handler has run or `timeout_ms` (-1: no limit) has passed (false: the caller looks
    // what happened). A key from the player's own terminal is consumed. While the player
    // runs in the background of its terminal it looks every 50 ms whether it has been
    // brought to the foreground, since nothing tells it so. The stop signals, blocked
    // elsewhere (stop_signals.h), are let through while it sleeps.
    bool wait_for_key(std::span<const int> events, int timeout_ms = -1);

  private:
    // What poll said of stdin: true for a key; may stop the watching for good.
    bool key_from(short revents);

    bool terminal_ = false;     // stdin is a terminal
    bool controlling_ = false;  // ... and the player's controlling terminal
    bool watching_ = true;
};

// Puts back the terminal settings a Console changed; safe to call from a signal handler.
void restore_terminal();

}  // namespace halvenmoor
