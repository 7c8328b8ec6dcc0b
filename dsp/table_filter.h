#pragma once

#include "dsp/biquad_table.h"

namespace halvenmoor {

// A stereo biquad (transposed direct form II) that runs one BiquadTable entry over a whole
// block: the cutoff and resonance of a call pick the entry, so a sweep moves one table step
// per call and the run needs no transcendental functions.
class TableFilter {
  public:
    explicit TableFilter(const BiquadTable& table) : table_(&table) { select_kind(kLowPass); }

    // Chooses which kind's part of the table the filter reads (its owner maps its own type
    // values to kinds).
    void select_kind(int kind) { coefficients = table_->kind(kind); }

    // Zeroes both channels' state, as an owner does when it changes the filter's type.
    void clear_state() { left_s1 = left_s2 = right_s1 = right_s2 = 0.0f; }

    // Filters `frames` frames of interleaved stereo in place. cutoff and resonance (nominally
    // 0..1) select table indices trunc(x x 127), clamped to 0..127. Nothing happens while
    // type is 0 or less.
    void run(float* buffer, int frames, float cutoff, float resonance);

    int type = 0;                         // 0 or less: off
    const float* coefficients = nullptr;  // the selected kind's part of the table
    float left_s1 = 0.0f, left_s2 = 0.0f;
    float right_s1 = 0.0f, right_s2 = 0.0f;

  private:
    const BiquadTable* table_;
};

}  // namespace halvenmoor
