#pragma once

namespace halvenmoor {

// One second-order section: y = c0·x + c1·x1 + c2·x2 + c3·y1 + c4·y2, so c3 and c4 are the
// negated feedback coefficients. The history is kept in double precision.
struct FilterSection {
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0, c4 = 0.0;
    double x1 = 0.0, x2 = 0.0;  // previous inputs
    double y1 = 0.0, y2 = 0.0;  // previous outputs
};

// Filters one channel of a block in place with a cascade of up to four second-order sections
// that it designs itself from a type, a frequency and one shape parameter:
//   types 0..5   high-pass, Butterworth (even type) or Chebyshev type I (odd type), of order
//                2 (types 0, 1), 3 (types 2, 3) or 4 (types 4, 5);
//   types 17..19 cascades of 1..3 second-order allpass sections;
//   other types  off: samples pass unchanged.
// A frequency or parameter change is designed at the next run, which crossfades from the old
// coefficients' output to the new one within that block.
class FilterStage {
  public:
    // The change handling copies the block into a scratch buffer of this many floats, laid
    // out with the block's stride, so one run covers at most kScratchFloats / stride frames;
    // longer runs are handled in pieces of that size.
    static constexpr int kScratchFloats = 512;
    static constexpr int kMaxSections = 4;

    // Store the value and mark the stage undesigned; neither clears history nor designs.
    void set_type(int t);
    void set_frequency(double f);
    void set_parameter(double p);

    // Zeroes the history of all sections and designs at once if the stage is undesigned.
    void reset();

    // Computes section_count, the sections' coefficients and gain from type, frequency and
    // parameter. Leaves the history alone.
    void design();

    // Filters `frames` samples taken every `stride` floats from `samples`, in place, with the
    // change handling. Returns whether the channel carries signal (always true when off).
    bool run(float* samples, int frames, int stride);

    // The cascade and the signal test without the change handling: runs every section over
    // the block, then, if any output sample exceeds 0.1 in magnitude, scales the block by
    // gain and returns true; otherwise leaves it unscaled and returns false.
    bool run_sections(float* samples, int frames, int stride);

    // True when a block of zeros would come out as zeros and leave the state as it is: the
    // stage is designed, its coefficients are finite and the history of its sections is all
    // zero (or it has none).
    bool at_rest() const;

    bool designed = false;
    int type = 0;
    // High-pass types: cutoff in cycles per sample. Allpass types: pole angle in radians per
    // sample.
    double frequency = 0.001;
    // Chebyshev types: passband ripple in dB (raised to at least 0.05). Allpass types: pole
    // radius (stable below 1). Butterworth types ignore it.
    double parameter = 0.1;
    int section_count = 0;
    double gain = 1.0;  // overall gain K applied after the sections
    FilterSection sections[kMaxSections];

  private:
    bool run_piece(float* samples, int frames, int stride);
    void design_highpass(int order, bool chebyshev);
    void design_allpass(int count);

    bool finite_design = true;
    float scratch[kScratchFloats] = {};
};

}  // namespace halvenmoor
