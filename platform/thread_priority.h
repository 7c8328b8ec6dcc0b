#pragma once

namespace halvenmoor {

// Real-time priorities of the player's threads under SCHED_FIFO: low, so that a sound server
// (which usually runs at 5 or above) always comes first, and the device feeder, whose buffer
// is about 0.1 s, before the renderer, which works 0.74 s ahead.
inline constexpr int kRenderThreadPriority = 3;
inline constexpr int kFeederThreadPriority = 4;

// Best effort: puts the calling thread under SCHED_FIFO | SCHED_RESET_ON_FORK at `priority`
// (or the highest that RLIMIT_RTPRIO allows, if lower) where the system permits it; returns
// false and changes nothing where it does not. A thread that already runs under a real-time
// policy at or above `priority` is left as it is, so a priority is never lowered.
//
// First it sets a soft RLIMIT_RTTIME for the process: a real-time thread that runs 200 ms
// without blocking gets SIGXCPU, and the handler puts every thread raised here back to the
// normal policy, so a song that cannot be rendered in time never freezes the machine.
bool raise_thread_priority(int priority);

// Names the calling thread (at most 15 characters) as tools such as top and /proc show it.
void name_this_thread(const char* name);

}  // namespace halvenmoor
