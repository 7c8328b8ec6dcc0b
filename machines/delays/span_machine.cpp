#include "span_machine.h"

#include <algorithm>

namespace halvenmoor {
namespace {

using Offset = SpanMachine::Offset;

constexpr ParamField kFields[] = {
    // 64 is the centre; fully left at 21 and below, fully right at 107 and above.
    {"pan", Offset::pan, ParamWidth::u8, 0xFF, 0, 0xFE},
};
constexpr ParamLayout kLayout{kFields, {}};
static_assert(block_bytes(kLayout.global) <= SpanMachine::kGlobalBytes &&
              block_bytes(kLayout.track) <= SpanMachine::kTrackBytes);

}  // namespace

const ParamLayout SpanMachine::kParamLayout = kLayout;

void SpanMachine::tick() {
    const uint8_t p = global_params[Offset::pan];
    if (p == 0xFF) return;
    // About 1/42.666 per step: 43 steps either side of the centre reach a full pan.
    const float s = static_cast<float>(p - 64) * 0.023437867f + 0.5f;
    const float b = std::clamp(s - 0.5f, 0.0f, 1.0f);
    const float c = std::clamp(s + 0.5f, 0.0f, 1.0f);
    left_from_left = 1.0f - b;
    left_from_right = 1.0f - c;
    right_from_left = b;
    right_from_right = c;
}

bool SpanMachine::process(float* buffer, int frames, bool has_input) {
    if (!has_input) return false;
    const double ll = left_from_left, lr = left_from_right;
    const double rl = right_from_left, rr = right_from_right;
    for (int i = 0; i < frames; ++i) {
        const double l = buffer[2 * i];
        const double r = buffer[2 * i + 1];
        buffer[2 * i] = static_cast<float>(l * ll + r * lr);
        buffer[2 * i + 1] = static_cast<float>(l * rl + r * rr);
    }
    return true;
}

}  // namespace halvenmoor
