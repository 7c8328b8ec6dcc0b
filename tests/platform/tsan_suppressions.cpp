// The sanitizer asks for this when this test program starts; the players that the tests
// start get the same list as a file (see PulseServer::environment).
#include "tsan_suppressions.h"

extern "C" const char* __tsan_default_suppressions() {
    return kPulseTsanSuppressions;
}
