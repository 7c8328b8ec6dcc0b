#pragma once

#include "dsp/biquad_table.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenmoor {

// A stereo biquad (transposed direct form II) that runs one BiquadTable entry over a whole
// block: the cutoff and resonance of a call pick the entry, so a sweep moves one table step
// per call and the run needs no transcendental functions.
class TableFilter {
  public:
    class Stepper;

    explicit TableFilter(const BiquadTable& table) : table_(&table) { select_kind(kLowPass); }

    // Chooses which kind's part of the table the filter reads (its owner maps its own type
    // values to kinds).
    void select_kind(int kind) { coefficients = table_->kind(kind); }

    // Zeroes both channels' state, as an owner does when it changes the filter's type.
    void clear_state() { left_s1 = left_s2 = right_s1 = right_s2 = 0.0f; }

    // Whether run does anything: a positive type and a table part to read.
    bool on() const { return type > 0 && coefficients != nullptr; }

    // The five coefficients that cutoff and resonance (nominally 0..1) select: table indices
    // trunc(x x 127), clamped to 0..127.
    const float* entry(float cutoff, float resonance) const;

    // Filters `frames` frames of interleaved stereo in place. Nothing happens while the
    // filter is not on().
    void run(float* buffer, int frames, float cutoff, float resonance);

    // The same, one sample after the other in plain scalar code: the reference that run
    // (which keeps both channels side by side in one register) must match bit for bit.
    void run_plain(float* buffer, int frames, float cutoff, float resonance);

    int type = 0;                         // 0 or less: off
    const float* coefficients = nullptr;  // the selected kind's part of the table
    float left_s1 = 0.0f, left_s2 = 0.0f;
    float right_s1 = 0.0f, right_s2 = 0.0f;

  private:
    const BiquadTable* table_;
};

// One call's coefficients and the filter's state held in registers, for loops that step
// one frame at a time through several filters (in series on one buffer, or side by side on
// two), so that the filters' dependency chains overlap instead of running one after the
// other. Every frame is computed exactly as run_plain computes it: per channel
// out = c0 s + s1; s1 = c1 s + c3 out + s2; s2 = c2 s + c4 out, formed in double precision
// and stored as float. With SSE2 the left and right channels run in the two lanes of one
// register, which changes no rounding. The filter must be on(); store() writes the state
// back.
class TableFilter::Stepper {
  public:
    Stepper(TableFilter& f, float cutoff, float resonance) : f_(&f) {
        const float* c = f.entry(cutoff, resonance);
#if defined(__SSE2__)
        c0_ = _mm_set1_pd(c[0]);
        c1_ = _mm_set1_pd(c[1]);
        c2_ = _mm_set1_pd(c[2]);
        c3_ = _mm_set1_pd(c[3]);
        c4_ = _mm_set1_pd(c[4]);
        s1_ = _mm_set_pd(f.right_s1, f.left_s1);
        s2_ = _mm_set_pd(f.right_s2, f.left_s2);
#else
        c0_ = c[0];
        c1_ = c[1];
        c2_ = c[2];
        c3_ = c[3];
        c4_ = c[4];
        l1_ = f.left_s1;
        l2_ = f.left_s2;
        r1_ = f.right_s1;
        r2_ = f.right_s2;
#endif
    }

    // Filters one interleaved stereo frame in place.
    void step(float* frame) {
#if defined(__SSE2__)
        const __m128d s =
            _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<__m128i*>(frame))));
        const __m128 out_f = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(c0_, s), s1_));
        const __m128d out = _mm_cvtps_pd(out_f);
        s1_ = to_float(_mm_add_pd(_mm_add_pd(_mm_mul_pd(c1_, s), _mm_mul_pd(c3_, out)), s2_));
        s2_ = to_float(_mm_add_pd(_mm_mul_pd(c2_, s), _mm_mul_pd(c4_, out)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(frame), _mm_castps_si128(out_f));
#else
        const double l = frame[0];
        const float lo = static_cast<float>(c0_ * l + l1_);
        l1_ = static_cast<float>(c1_ * l + c3_ * lo + l2_);
        l2_ = static_cast<float>(c2_ * l + c4_ * lo);
        frame[0] = lo;
        const double r = frame[1];
        const float ro = static_cast<float>(c0_ * r + r1_);
        r1_ = static_cast<float>(c1_ * r + c3_ * ro + r2_);
        r2_ = static_cast<float>(c2_ * r + c4_ * ro);
        frame[1] = ro;
#endif
    }

    void store() {
#if defined(__SSE2__)
        double s1[2], s2[2];
        _mm_storeu_pd(s1, s1_);
        _mm_storeu_pd(s2, s2_);
        // Exact: both lanes hold single-precision values.
        f_->left_s1 = static_cast<float>(s1[0]);
        f_->right_s1 = static_cast<float>(s1[1]);
        f_->left_s2 = static_cast<float>(s2[0]);
        f_->right_s2 = static_cast<float>(s2[1]);
#else
        f_->left_s1 = l1_;
        f_->left_s2 = l2_;
        f_->right_s1 = r1_;
        f_->right_s2 = r2_;
#endif
    }

  private:
    TableFilter* f_;
#if defined(__SSE2__)
    // Rounds both lanes to single precision, as storing a float does.
    static __m128d to_float(__m128d x) {
        return _mm_cvtps_pd(_mm_cvtpd_ps(x));
    }

    __m128d c0_, c1_, c2_, c3_, c4_;
    __m128d s1_, s2_;  // lane 0 left, lane 1 right
#else
    double c0_, c1_, c2_, c3_, c4_;
    float l1_, l2_, r1_, r2_;
#endif
};

}  // namespace halvenmoor
