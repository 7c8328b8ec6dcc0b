#include "dsp/table_filter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "dsp/float_to_int.h"

namespace halvenmoor {

const float* TableFilter::entry(float cutoff, float resonance) const {
    const int a = biquad_step(cutoff);
    const int b = biquad_step(resonance);
    return coefficients + (a * BiquadTable::kResonanceSteps + b) * BiquadTable::kCoefficients;
}

namespace {

// Steps the N jobs over frames [offset, offset + n) with steppers of type S; returns whether
// every stepper stayed exact.
template <class S, std::size_t... I>
bool step_jobs(const TableFilter::Job* jobs, int n, int offset, std::index_sequence<I...>) {
    std::array<S, sizeof...(I)> s = {S(*jobs[I].filter, jobs[I].cutoff, jobs[I].resonance)...};
    for (int k = offset; k < offset + n; ++k) (s[I].step(jobs[I].buffer + 2 * k), ...);
    (s[I].store(), ...);
    return (s[I].exact() && ...);
}

constexpr int kPiece = 64;  // frames run (and, if need be, repeated) at a time

// One filter alone: its feedback chain is the whole cost, so it runs with the quick
// rounding; where a piece leaves the quick form's bounds, the piece's samples and the state
// are put back and the piece is run again with the plain conversions.
void run_alone(const TableFilter::Job& job, int frames) {
    TableFilter& f = *job.filter;
    for (int offset = 0; offset < frames; offset += kPiece) {
        const int n = std::min(kPiece, frames - offset);
        float* piece = job.buffer + 2 * offset;
        std::array<float, 2 * kPiece> saved;
        std::copy_n(piece, 2 * n, saved.begin());
        const std::array<float, 4> state = {f.left_s1, f.left_s2, f.right_s1, f.right_s2};
        if (step_jobs<TableFilter::QuickStepper>(&job, n, offset, std::index_sequence<0>{})) {
            continue;
        }
        std::copy_n(saved.begin(), 2 * n, piece);
        f.left_s1 = state[0];
        f.left_s2 = state[1];
        f.right_s1 = state[2];
        f.right_s2 = state[3];
        step_jobs<TableFilter::Stepper>(&job, n, offset, std::index_sequence<0>{});
    }
}

}  // namespace

void TableFilter::run_together(std::span<const Job> jobs, int frames) {
    // Two or more chains already overlap one another; there the quick form's checks would
    // cost more than its shorter chain saves.
    switch (jobs.size()) {
        case 1:
            run_alone(jobs[0], frames);
            break;
        case 2:
            step_jobs<Stepper>(jobs.data(), frames, 0, std::make_index_sequence<2>{});
            break;
        case 3:
            step_jobs<Stepper>(jobs.data(), frames, 0, std::make_index_sequence<3>{});
            break;
        case 4:
            step_jobs<Stepper>(jobs.data(), frames, 0, std::make_index_sequence<4>{});
            break;
        case 5:
            step_jobs<Stepper>(jobs.data(), frames, 0, std::make_index_sequence<5>{});
            break;
        case 6:
            step_jobs<Stepper>(jobs.data(), frames, 0, std::make_index_sequence<6>{});
            break;
        default:
            break;
    }
}

void TableFilter::run(float* buffer, int frames, float cutoff, float resonance) {
    if (!on()) return;
    const Job job{this, buffer, cutoff, resonance};
    run_together({&job, 1}, frames);
}

void TableFilter::run_plain(float* buffer, int frames, float cutoff, float resonance) {
    if (!on()) return;
    const float* c = entry(cutoff, resonance);
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4];
    float l1 = left_s1, l2 = left_s2, r1 = right_s1, r2 = right_s2;
    for (int i = 0; i < frames; ++i) {
        const double l = buffer[2 * i];
        const float lo = static_cast<float>(c0 * l + l1);
        l1 = static_cast<float>(c1 * l + c3 * lo + l2);
        l2 = static_cast<float>(c2 * l + c4 * lo);
        buffer[2 * i] = lo;
        const double r = buffer[2 * i + 1];
        const float ro = static_cast<float>(c0 * r + r1);
        r1 = static_cast<float>(c1 * r + c3 * ro + r2);
        r2 = static_cast<float>(c2 * r + c4 * ro);
        buffer[2 * i + 1] = ro;
    }
    left_s1 = l1;
    left_s2 = l2;
    right_s1 = r1;
    right_s2 = r2;
}

}  // namespace halvenmoor
