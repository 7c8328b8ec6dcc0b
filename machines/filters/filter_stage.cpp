#include "filter_stage.h"

#include <algorithm>
#include <cmath>

namespace halvenmoor {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Bilinear transform prewarped so that 1 rad/s of the analog prototype lands on 1 rad/sample:
// k1 = 2·tan(1/2) and k2 = k1², to exactly these digits.
constexpr double kK1 = 1.09260497968758;
constexpr double kK2 = 1.1937856416380972;

// Chebyshev ripple below this many dB is raised to it.
constexpr double kMinRipple = 0.05;

// The largest allpass pole radius a stage designs: what the filter machine's radius byte 128
// gives (128 × 0.0062109375 + 0.2 = 0.995). Radii of 1 and more would make the sections
// unstable, so larger parameters are lowered to this one.
constexpr double kMaxAllpassRadius = 128 * 0.0062109375 + 0.2;

// Ripple test: a block carries signal when a sample exceeds this magnitude.
constexpr double kSignalThreshold = 0.1;

// Runs N sections in series over the block. Frame by frame, all sections at once, so the
// sections' recurrences overlap in the processor; each section still sees exactly the sample
// sequence it would see if it ran over the whole block alone, so the result is the same as
// running them one after another.
template <int N>
void run_cascade(FilterSection* s, float* samples, int frames, int stride) {
    FilterSection st[N];
    for (int k = 0; k < N; ++k) st[k] = s[k];
    for (int i = 0; i < frames; ++i) {
        float v = samples[i * stride];
        for (int k = 0; k < N; ++k) {
            FilterSection& f = st[k];
            const double x = v;
            const double y = f.c0 * x + f.c1 * f.x1 + f.c2 * f.x2 + f.c3 * f.y1 + f.c4 * f.y2;
            f.x2 = f.x1;
            f.x1 = x;
            f.y2 = f.y1;
            f.y1 = y;
            v = static_cast<float>(y);
        }
        samples[i * stride] = v;
    }
    for (int k = 0; k < N; ++k) s[k] = st[k];
}

bool finite(const FilterSection& s) {
    return std::isfinite(s.c0) && std::isfinite(s.c1) && std::isfinite(s.c2) &&
           std::isfinite(s.c3) && std::isfinite(s.c4);
}

}  // namespace

void FilterStage::set_type(int t) {
    type = t;
    designed = false;
}

void FilterStage::set_frequency(double f) {
    frequency = f;
    designed = false;
}

void FilterStage::set_parameter(double p) {
    parameter = p;
    designed = false;
}

void FilterStage::reset() {
    for (FilterSection& s : sections) s.x1 = s.x2 = s.y1 = s.y2 = 0.0;
    if (!designed) design();
}

void FilterStage::design() {
    switch (type) {
        case 0:
            design_highpass(2, false);
            break;
        case 1:
            design_highpass(2, true);
            break;
        case 2:
            design_highpass(3, false);
            break;
        case 3:
            design_highpass(3, true);
            break;
        case 4:
            design_highpass(4, false);
            break;
        case 5:
            design_highpass(4, true);
            break;
        case 17:
            design_allpass(1);
            break;
        case 18:
            design_allpass(2);
            break;
        case 19:
            design_allpass(3);
            break;
        default:
            section_count = 0;
            gain = 1.0;
            break;
    }
    finite_design = std::isfinite(gain);
    for (int k = 0; k < section_count; ++k) finite_design = finite_design && finite(sections[k]);
    designed = true;
}

// High-pass of order 2..4: poles of the analog low-pass prototype for 1 rad/s, a bilinear
// transform to a digital low-pass with cutoff 1 rad/sample, then the low-pass to high-pass
// substitution z⁻¹ → −(z⁻¹ + α)/(1 + α·z⁻¹) that moves the cutoff to 2π·frequency.
void FilterStage::design_highpass(int order, bool chebyshev) {
    // Chebyshev poles lie on an ellipse: real parts scaled by sinh v, imaginary by cosh v.
    double sh = 1.0, ch = 1.0, eps = 0.0;
    if (chebyshev) {
        const double ripple_db = std::max(parameter, kMinRipple);
        eps = std::sqrt(std::pow(10.0, ripple_db / 10.0) - 1.0);
        const double inv = 1.0 / eps;
        const double v = std::log(inv + std::sqrt(inv * inv + 1.0)) / order;  // asinh(1/ε)/n
        sh = std::sinh(v);
        ch = std::cosh(v);
    }
    double k = 1.0;  // product of (−p) over all poles: unity gain at DC of the prototype
    int n = 0;
    for (int j = 0; j < order / 2; ++j) {
        const double phi = ((2.0 * j + 1.0) / (2.0 * order) + 0.5) * kPi;
        const double re = std::cos(phi) * sh;
        const double im = std::sin(phi) * ch;
        const double m = re * re + im * im;  // |p|², what a conjugate pair contributes
        k *= m;
        const double d = 4.0 - 4.0 * kK1 * re + kK2 * m;
        FilterSection& s = sections[n++];
        s.c0 = kK2 / d;
        s.c1 = 2.0 * kK2 / d;
        s.c2 = kK2 / d;
        s.c3 = (8.0 - 2.0 * kK2 * m) / d;
        s.c4 = (-4.0 - 4.0 * kK1 * re - kK2 * m) / d;
    }
    if (order % 2 != 0) {
        const double p = chebyshev ? -sh : -1.0;  // the real pole
        k *= -p;
        const double c = kK1 * p;
        FilterSection& s = sections[n++];
        s.c0 = kK1;
        s.c1 = kK1;
        s.c2 = 0.0;
        s.c3 = (c + 2.0) / (2.0 - c);
        s.c4 = 0.0;
        k *= 1.0 / (2.0 - c);
    }
    // Even-order Chebyshev responses start at the bottom of the ripple; lower them so that
    // the passband peaks at unity.
    if (chebyshev && order % 2 == 0) k /= std::sqrt(1.0 + eps * eps);

    const double wc = kTwoPi * frequency;
    const double a = -std::cos((wc + 1.0) / 2.0) / std::cos((wc - 1.0) / 2.0);
    const double a2 = a * a;
    for (int j = 0; j < n; ++j) {
        FilterSection& s = sections[j];
        const double d = 1.0 + a * s.c3 - a2 * s.c4;
        const double c0 = (s.c0 - a * s.c1 + a2 * s.c2) / d;
        const double c1 = -((1.0 + a2) * s.c1 - 2.0 * a * s.c0 - 2.0 * a * s.c2) / d;
        const double c2 = (a2 * s.c0 - a * s.c1 + s.c2) / d;
        const double c3 = -((1.0 + a2) * s.c3 + 2.0 * a - 2.0 * a * s.c4) / d;
        const double c4 = (s.c4 - a * s.c3 - a2) / d;
        s.c0 = c0;
        s.c1 = c1;
        s.c2 = c2;
        s.c3 = c3;
        s.c4 = c4;
    }
    section_count = n;
    gain = k;
}

// Second-order allpass sections with poles at r·e^(±iθ) and zeros at their reciprocals:
// H(z) = (r² − 2r·cos θ·z⁻¹ + z⁻²) / (1 − 2r·cos θ·z⁻¹ + r²·z⁻²).
void FilterStage::design_allpass(int count) {
    const double r = std::min(parameter, kMaxAllpassRadius);
    const double rc = 2.0 * r * std::cos(frequency);
    for (int j = 0; j < count; ++j) {
        FilterSection& s = sections[j];
        s.c0 = r * r;
        s.c1 = -rc;
        s.c2 = 1.0;
        s.c3 = rc;
        s.c4 = -r * r;
    }
    section_count = count;
    gain = 1.0;
}

bool FilterStage::run_sections(float* samples, int frames, int stride) {
    switch (section_count) {
        case 1:
            run_cascade<1>(sections, samples, frames, stride);
            break;
        case 2:
            run_cascade<2>(sections, samples, frames, stride);
            break;
        case 3:
            run_cascade<3>(sections, samples, frames, stride);
            break;
        case 4:
            run_cascade<4>(sections, samples, frames, stride);
            break;
        default:
            break;
    }
    bool signal = false;
    for (int i = 0; i < frames; ++i) {
        signal = signal || std::fabs(static_cast<double>(samples[i * stride])) > kSignalThreshold;
    }
    if (!signal) return false;
    for (int i = 0; i < frames; ++i) {
        samples[i * stride] = static_cast<float>(samples[i * stride] * gain);
    }
    return true;
}

bool FilterStage::run(float* samples, int frames, int stride) {
    // stride is at least 1; pieces keep the scratch copy within its 512 floats.
    const int max_frames = kScratchFloats / stride;
    bool signal = false;
    for (int done = 0; done < frames; done += max_frames) {
        const int n = std::min(max_frames, frames - done);
        signal = run_piece(samples + done * stride, n, stride) || signal;
    }
    return signal;
}

bool FilterStage::run_piece(float* samples, int frames, int stride) {
    if (section_count == 0) {
        if (!designed) design();
        if (section_count == 0) return true;
    }
    if (designed) return run_sections(samples, frames, stride);

    // A frequency or parameter has changed: run the block with the old coefficients on a
    // copy, design, run it again with the new ones from the history the old run left, and
    // blend the two so that the change does not click.
    for (int i = 0; i < frames; ++i) scratch[i * stride] = samples[i * stride];
    const bool old_signal = run_sections(scratch, frames, stride);
    design();
    const bool result = run_sections(samples, frames, stride);
    if (!old_signal) return result;

    // First half: the old output. Second half: a raised-cosine fade from old to new, with the
    // old output's weight w = (1 + cos(2π·k/frames))/2 at frame k of the half (1 at k = 0).
    const int half = frames / 2;
    for (int i = 0; i < half; ++i) samples[i * stride] = scratch[i * stride];
    for (int i = half; i < frames; ++i) {
        const double w = (1.0 + std::cos(kTwoPi * (i - half) / frames)) / 2.0;
        const double o = scratch[i * stride];
        const double n = samples[i * stride];
        samples[i * stride] = static_cast<float>(n + w * (o - n));
    }
    return true;
}

bool FilterStage::at_rest() const {
    if (!designed || !finite_design) return false;
    for (int k = 0; k < section_count; ++k) {
        const FilterSection& s = sections[k];
        if (s.x1 != 0.0 || s.x2 != 0.0 || s.y1 != 0.0 || s.y2 != 0.0) return false;
    }
    return true;
}

}  // namespace halvenmoor
