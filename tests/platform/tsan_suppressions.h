#pragma once

// Under ThreadSanitizer: PulseAudio's client library, which this build does not instrument,
// hands its own mutexes and buffers between its threads through atomics of its own, which
// the sanitizer cannot see. Reports inside it say nothing about this project's code; every
// race on the ring would have both stacks in the project's own code and stays reported.
inline constexpr const char* kPulseTsanSuppressions =
    "race:libpulse.so\n"
    "race:libpulsecommon\n"
    "race:libasound_module_pcm_pulse.so\n";
