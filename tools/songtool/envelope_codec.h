#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/envelope_definition.h"
#include "init_codec.h"

namespace halvenmoor::songtool {

// An envelope in a song: a list of points, each a map of the point's fields
//   {time0: MS, level0: L, time1: MS, level1: L, curve: C, flag: loop_start|loop_end|N}
// Defaults: times 0, level0 0, level1 = level0, curve 0 for point 0 (where it is unused),
// flag 0. Every later point gives its curve.
bool read_envelope(const YamlNode& node, std::string_view name, InitReporter& report,
                   EnvelopeDefinition& out);
// One line per point, in flow form.
void write_envelope(const EnvelopeDefinition& definition, std::vector<std::string>& lines);

// Reads one envelope from `cursor` for writing; false when its count is outside 0..200 or
// it runs past the data.
bool decode_envelope(ByteCursor& cursor, EnvelopeDefinition& out);

}  // namespace halvenmoor::songtool
