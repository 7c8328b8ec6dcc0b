#pragma once

#include "init_codec.h"

namespace halvenmoor::songtool {

// The readable init forms of the machines that have init data. Each is a small mapping
// between YAML and the machine's own structured form, whose encode and decode own the bytes.
extern const InitCodec kSdistCodec;      // the envelope, as a list of points
extern const InitCodec kFungusCodec;     // the five envelopes by role
extern const InitCodec kSamplegenCodec;  // the sample program, as a list of commands

}  // namespace halvenmoor::songtool
