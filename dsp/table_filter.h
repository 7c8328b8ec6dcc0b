#pragma once

#include <cstdint>
#include <span>

#include "dsp/biquad_table.h"

#include "dsp/stereo_sse2.h"

namespace halvenmoor {

// A stereo biquad (transposed direct form II) that runs one BiquadTable entry over a whole
// block: the cutoff and resonance of a call pick the entry, so a sweep moves one table step
// per call and the run needs no transcendental functions.
class TableFilter {
  public:
    // Steps one frame at a time in plain scalar code, as run_plain computes; always built,
    // and what Stepper and QuickStepper are where there is no SSE2.
    class PlainStepper;
#if defined(__SSE2__)
    template <bool kQuick>
    class BasicStepper;
    // Steps one frame at a time with the conversions to single precision that run_plain uses.
    using Stepper = BasicStepper<false>;
    // The same results with a shorter dependency chain, valid while every stored value is 0
    // or a normal single-precision number (see BasicStepper); it reports when one was not.
    using QuickStepper = BasicStepper<true>;
#else
    using Stepper = PlainStepper;
    using QuickStepper = PlainStepper;
#endif

    // One filter's part in run_together: its buffer and the cutoff and resonance of the call.
    struct Job {
        TableFilter* filter;
        float* buffer;
        float cutoff;
        float resonance;
    };
    static constexpr int kMaxJobs = 6;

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
    // must match bit for bit.
    void run_plain(float* buffer, int frames, float cutoff, float resonance);

    // Runs 1..kMaxJobs filters (each on()) over `frames` frames, frame by frame, so that
    // their dependency chains overlap: within a frame the jobs run in list order, so jobs on
    // one buffer run in series and jobs on different buffers side by side. The result is
    // that of whole runs one after the other, in list order. Each filter appears at most
    // once. A filter alone runs with QuickStepper (and repeats a piece with Stepper where
    // that is not exact); several run with Stepper. The filters of two synthesizer voices
    // (up to three each) fit.
    static void run_together(std::span<const Job> jobs, int frames);

    int type = 0;                         // 0 or less: off
    const float* coefficients = nullptr;  // the selected kind's part of the table
    float left_s1 = 0.0f, left_s2 = 0.0f;
    float right_s1 = 0.0f, right_s2 = 0.0f;

  private:
    const BiquadTable* table_;
};

// One call's coefficients and the filter's state held in registers, for loops that step
// one frame at a time through one or several filters. Every frame is computed as run_plain
// computes it: per channel out = c0 s + s1; s1 = c1 s + c3 out + s2; s2 = c2 s + c4 out,
// formed in double precision and stored as float. The filter must be on(); store() writes
// the state back.
class TableFilter::PlainStepper {
  public:
    PlainStepper(TableFilter& f, float cutoff, float resonance) : f_(&f) {
        const float* c = f.entry(cutoff, resonance);
        c0_ = c[0];
        c1_ = c[1];
        c2_ = c[2];
        c3_ = c[3];
        c4_ = c[4];
        l1_ = f.left_s1;
        l2_ = f.left_s2;
        r1_ = f.right_s1;
        r2_ = f.right_s2;
    }

    // Filters one interleaved stereo frame in place.
    void step(float* frame) {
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
    }

    void store() {
        f_->left_s1 = l1_;
        f_->left_s2 = l2_;
        f_->right_s1 = r1_;
        f_->right_s2 = r2_;
    }

    // Always exact: there is nothing to check.
    bool exact() const { return true; }

  private:
    TableFilter* f_;
    double c0_, c1_, c2_, c3_, c4_;
    float l1_, l2_, r1_, r2_;
};

#if defined(__SSE2__)
// The same with the left and right channels in the two lanes of one register, which
// changes no rounding.
//
// Each step rounds three values to single precision on the filter's feedback path. The
// plain form converts to float and back (about ten cycles). The quick form rounds in place:
// adding half of the float's last place to the double's bits and clearing the 29 bits below
// the float's 24-bit significand rounds to nearest exactly as the conversion does, as long
// as the value is not a tie (exactly halfway, where the conversion rounds to even) and the
// result is 0 or a normal float (not below 2^-125, not 2^127 or beyond, not a NaN), where
// neither the float's exponent range nor flush-to-zero takes part. The quick form checks
// every rounded value for ties and bounds on the side, off the feedback path; exact() tells
// whether all passed. Once one did not, the results of the run are to be thrown away and
// the run repeated with Stepper (in music, about one piece of 64 frames in 20,000).
template <bool kQuick>
class TableFilter::BasicStepper {
  public:
    BasicStepper(TableFilter& f, float cutoff, float resonance) : f_(&f) {
        const float* c = f.entry(cutoff, resonance);
        c0_ = _mm_set1_pd(c[0]);
        c1_ = _mm_set1_pd(c[1]);
        c2_ = _mm_set1_pd(c[2]);
        c3_ = _mm_set1_pd(c[3]);
        c4_ = _mm_set1_pd(c[4]);
        s1_ = _mm_set_pd(f.right_s1, f.left_s1);
        s2_ = _mm_set_pd(f.right_s2, f.left_s2);
        low_ = _mm_set1_epi16(0x7FFF);
        high_ = _mm_setzero_si128();
        ties_ = _mm_setzero_si128();
    }

    // Filters one interleaved stereo frame in place.
    void step(float* frame) {
        const __m128d s = load_frame(frame);
        const __m128d x = _mm_add_pd(_mm_mul_pd(c0_, s), s1_);
        if constexpr (kQuick) {
            const __m128d out = round(x);
            next_state(s, out);
            store_frame(frame, out);
        } else {
            // The output rounded once and stored as it is: converting it back from double
            // would give the same floats.
            const __m128 rounded = _mm_cvtpd_ps(x);
            next_state(s, _mm_cvtps_pd(rounded));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(frame), _mm_castps_si128(rounded));
        }
    }

    void store() {
        double s1[2], s2[2];
        _mm_storeu_pd(s1, s1_);
        _mm_storeu_pd(s2, s2_);
        // Exact whenever the run is: both lanes hold single-precision values.
        f_->left_s1 = static_cast<float>(s1[0]);
        f_->right_s1 = static_cast<float>(s1[1]);
        f_->left_s2 = static_cast<float>(s2[0]);
        f_->right_s2 = static_cast<float>(s2[1]);
    }

    // Whether every value rounded so far passed the quick form's checks (always true for
    // Stepper).
    bool exact() const {
        if constexpr (kQuick) {
            alignas(16) int16_t low[8], high[8];
            alignas(16) int32_t ties[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(ties), ties_);
            // Only the low 32 bits of each lane hold the 29 bits below the kept ones.
            if (ties[0] != 0 || ties[2] != 0) return false;
            _mm_store_si128(reinterpret_cast<__m128i*>(low), low_);
            _mm_store_si128(reinterpret_cast<__m128i*>(high), high_);
            for (int i = 0; i < 8; ++i) {
                // low: top 16 bits of the smallest nonzero magnitude, plus 0x7FFF (so 0x7FFF
                // when all were zero); high: top 16 bits of the largest magnitude.
                const int smallest = static_cast<uint16_t>(low[i] - 0x7FFF);
                if (low[i] != 0x7FFF && smallest < kLowestTop) return false;
                if (high[i] >= kBeyondTop) return false;
            }
        }
        return true;
    }

  private:
    TableFilter* f_;
    // Top 16 bits (sign clear) of a double 2^-125 and 2^127: sign, 11 exponent bits and 4
    // significand bits.
    static constexpr int kLowestTop = (1023 - 125) << 4;
    static constexpr int kBeyondTop = (1023 + 127) << 4;

    void next_state(__m128d s, __m128d out) {
        s1_ = round(_mm_add_pd(_mm_add_pd(_mm_mul_pd(c1_, s), _mm_mul_pd(c3_, out)), s2_));
        s2_ = round(_mm_add_pd(_mm_mul_pd(c2_, s), _mm_mul_pd(c4_, out)));
    }

    // Rounds both lanes to single precision, as storing a float does.
    __m128d round(__m128d x) {
        if constexpr (kQuick) {
            // Half of the float's last place added to the magnitude, then the 29 bits below
            // it cleared: round to nearest, ties away from zero. Ties (the 29 bits exactly
            // one half before the addition, so all zero after it: the rounded value's low
            // word equals the sum's), where the conversion rounds to even instead, are
            // counted aside.
            const __m128i mask = _mm_set1_epi64x(0x1FFFFFFF);
            const __m128i t = _mm_add_epi64(_mm_castpd_si128(x), _mm_set1_epi64x(0x10000000));
            const __m128i r = _mm_andnot_si128(mask, t);
            ties_ = _mm_or_si128(ties_, _mm_cmpeq_epi32(t, r));
            // The top 16 bits of |r| in the top word of each lane, zeros elsewhere.
            const __m128i top = _mm_and_si128(t, _mm_set1_epi64x(int64_t{0x7FFF} << 48));
            high_ = _mm_max_epi16(high_, top);
            low_ = _mm_min_epi16(low_, _mm_add_epi16(top, _mm_set1_epi16(0x7FFF)));
            return _mm_castsi128_pd(r);
        } else {
            return _mm_cvtps_pd(_mm_cvtpd_ps(x));
        }
    }

    __m128d c0_, c1_, c2_, c3_, c4_;
    __m128d s1_, s2_;            // lane 0 left, lane 1 right
    __m128i low_, high_, ties_;  // the quick form's bounds and ties checks
};
#endif

}  // namespace halvenmoor
