#pragma once

#include "init_codec.h"

namespace halvenmoor::songtool {

// The readable init forms of the machines that have init data. Each is a small mapping
// between YAML and the machine's own structured form, whose encode and decode own the bytes.
extern const InitCodec kSdistCodec;  // the envelope, as a list of points

}  // namespace halvenmoor::songtool
