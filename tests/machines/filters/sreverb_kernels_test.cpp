// The reverberator's inner loops: each vector form against its plain form, bit for bit, for
// every piece length and lines wrapping at every place in the piece; and the plain comb bank
// against sixteen single damped combs.
#include "machines/filters/sreverb_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/support/same_bits.h"

namespace halvenmoor {
namespace {

using namespace sreverb_kernels;

// Draws n floats in [-1, 1) from the caller's generator. Each call advances that generator, so
// adding or reordering calls changes the data of everything drawn after it.
std::vector<float> random_signal(int n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = d(rng);
    return v;
}

// Sixteen lines of unequal lengths, longer than a piece, each read from a random place.
struct Lines {
    // Line c is 150 + c floats long, so the shortest has 150 and the sixteenth 165. Lines start
    // 166 floats apart, which leaves at least one spare float after each, where a write past a
    // line's end would show up.
    static constexpr int kLength = 150;
    std::vector<float> data;
    int index[kCombs];

    // An index of 0 to 149 is valid for every line, as the shortest has 150 floats.
    explicit Lines(std::mt19937& rng) : data(random_signal(kCombs * (kLength + kCombs), rng)) {
        std::uniform_int_distribution<int> place(0, kLength - 1);
        for (int& i : index) i = place(rng);
    }
    int length(int c) const { return kLength + c; }
    // Gives pointers into `data` and leaves the indexes as they are, so repeated calls with the
    // same `frames` describe the same slots. The windows hold good only while this object and its
    // vector stay in place.
    CombWindows windows(int frames) {
        CombWindows w;
        for (int c = 0; c < kCombs; ++c) {
            w.line[c] = data.data() + c * (kLength + kCombs);
            w.index[c] = index[c];
            // Frames that fit before the line wraps. With c = 3, index 100 and 64 frames, the
            // length is 153, so 53 frames come first and the other 11 continue from the line's
            // start.
            w.first[c] = std::min(frames, length(c) - index[c]);
        }
        return w;
    }
};

void fill(Rows& rows, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& row : rows) {
        for (float& x : row) x = d(rng);
    }
}

TEST(SreverbKernels, BlockFormsMatchThePlainFormsForEveryLength) {
    std::mt19937 rng(11);
    for (int frames = 1; frames <= kMaxFrames; ++frames) {
        for (int trial = 0; trial < 4; ++trial) {
            Lines plain_lines(rng);
            // Copying the vector gives each form its own storage with equal contents and indexes.
            Lines lines = plain_lines;
            Rows plain_rows, rows;
            fill(plain_rows, rng);
            // Both sides start from the same random rows, so comparing all kMaxFrames rows also
            // catches a form that touches rows beyond `frames`.
            std::copy(&plain_rows[0][0], &plain_rows[0][0] + kMaxFrames * kCombs, &rows[0][0]);
            // Out of the lines, then into them.
            transfer_plain<false>(plain_lines.windows(frames), plain_rows, frames);
            transfer<false>(lines.windows(frames), rows, frames);
            EXPECT_TRUE(same_bits(&rows[0][0], &plain_rows[0][0], kMaxFrames * kCombs)) << frames;
            // The rows now hold what was just read from the lines. Without new values, storing
            // them would change nothing and a transfer that did no work would pass.
            fill(plain_rows, rng);
            std::copy(&plain_rows[0][0], &plain_rows[0][0] + kMaxFrames * kCombs, &rows[0][0]);
            transfer_plain<true>(plain_lines.windows(frames), plain_rows, frames);
            transfer<true>(lines.windows(frames), rows, frames);
            // Compares the whole storage, the spare floats between lines included.
            EXPECT_TRUE(same_bits(lines.data.data(), plain_lines.data.data(),
                                  static_cast<int>(lines.data.size())))
                << frames;

            // The comb bank's feedback.
            const std::vector<float> x = random_signal(frames, rng);
            // Four groups of kCombs floats: the combs' stores, then three values per comb. Both
            // banks share the last three groups; the stores are separate because each run leaves
            // its final state there for the comparison below.
            std::vector<float> params = random_signal(4 * kCombs, rng);
            std::vector<float> store = params;
            const CombBank plain_bank{params.data(), params.data() + kCombs,
                                      params.data() + 2 * kCombs, params.data() + 3 * kCombs};
            const CombBank bank{store.data(), params.data() + kCombs, params.data() + 2 * kCombs,
                                params.data() + 3 * kCombs};
            Rows plain_writes, writes;
            comb_feedback_plain(plain_bank, x.data(), plain_rows, plain_writes, frames);
            comb_feedback(bank, x.data(), plain_rows, writes, frames);
            // Nothing fills the two write arrays beforehand, so only the first `frames` rows can
            // be compared.
            EXPECT_TRUE(same_bits(&writes[0][0], &plain_writes[0][0], frames * kCombs)) << frames;
            EXPECT_TRUE(same_bits(store.data(), params.data(), kCombs)) << frames;

            // Each channel's eight lines summed, read across their wraps.
            for (const int c0 : {0, 8}) {
                std::vector<float> plain_total(static_cast<size_t>(frames)), total(plain_total);
                sum_lines_plain(lines.windows(frames), c0, frames, plain_total.data());
                sum_lines(lines.windows(frames), c0, frames, total.data());
                EXPECT_TRUE(same_bits(total.data(), plain_total.data(), frames))
                    << "combs " << c0 << "+, " << frames << " frames";
            }
        }
    }
}

// Compares bits rather than values, because NaN never equals itself and -0 equals +0, which would
// fail a correct result in one case and hide a difference in the other.
TEST(SreverbKernels, InputAndOutputFormsMatchThePlainFormsForEveryLength) {
#if !defined(__SSE2__)
    GTEST_SKIP() << "without SSE2 only the plain forms exist";
#else
    std::mt19937 rng(13);
    // Negative zeros in the wet signal meet the zero dry input of a block without input
    // (-0 + 0 is +0); a NaN and an infinity travel through both forms alike.
    const float specials[] = {-0.0f, NAN, INFINITY, 1e-40f};
    for (int frames = 1; frames <= kMaxFrames; ++frames) {
        for (const bool has_input : {true, false}) {
            const std::vector<float> input = random_signal(2 * frames, rng);
            std::vector<float> plain_x(static_cast<size_t>(frames)), x(plain_x.size());
            mono_input_plain(input.data(), frames, has_input, 0.015f, plain_x.data());
            mono_input_sse2(input.data(), frames, has_input, 0.015f, x.data());
            EXPECT_TRUE(same_bits(x.data(), plain_x.data(), frames)) << frames;

            std::vector<float> l = random_signal(frames, rng), r = random_signal(frames, rng);
            l[rng() % l.size()] = specials[rng() % 4];
            r[rng() % r.size()] = -0.0f;
            // The mix works in place: each buffer supplies the dry input and receives the result,
            // so each form needs its own copy.
            std::vector<float> plain_out = input, out = input;
            // The dry gain d comes out as 0, 0.5 or 1.
            const float w1 = 0.9f, w2 = 0.1f, d = static_cast<float>(rng() % 3) * 0.5f;
            mix_output_plain(plain_out.data(), l.data(), r.data(), frames, has_input, w1, w2, d);
            mix_output_sse2(out.data(), l.data(), r.data(), frames, has_input, w1, w2, d);
            EXPECT_TRUE(same_bits(out.data(), plain_out.data(), 2 * frames))
                << frames << (has_input ? " with" : " without") << " input";
        }
    }
#endif
}

TEST(SreverbKernels, CombBankIsSixteenDampedCombs) {
    // Gather, feedback and scatter over a piece give what each comb gives running alone.
    std::mt19937 rng(12);
    for (const int frames : {1, 5, 64, 127, 128}) {
        Lines lines(rng);
        Lines single = lines;
        const std::vector<float> x = random_signal(frames, rng);
        std::vector<float> params = random_signal(4 * kCombs, rng);
        std::vector<float> store = params;
        // The bank works on the copy `store`, so params[c] keeps the starting value that the
        // single combs need below.
        const CombBank bank{store.data(), params.data() + kCombs, params.data() + 2 * kCombs,
                            params.data() + 3 * kCombs};
        Rows reads, writes;
        const CombWindows w = lines.windows(frames);
        // A whole piece can be read before anything is written back, because the shortest line
        // (150) is longer than the longest piece here (128): no frame needs a sample written in
        // the same piece. The same windows serve both transfers, so each write lands in the slot
        // its read came from.
        transfer_plain<false>(w, reads, frames);
        comb_feedback_plain(bank, x.data(), reads, writes, frames);
        transfer_plain<true>(w, writes, frames);

        const CombWindows s = single.windows(frames);
        for (int c = 0; c < kCombs; ++c) {
            DampedComb comb{s.line[c],         single.length(c),        single.index[c],
                            params[c],         params[kCombs + c],      params[2 * kCombs + c],
                            params[3 * kCombs + c]};
            std::vector<float> out(static_cast<size_t>(frames));
            comb.run(x.data(), out.data(), frames);
            for (int i = 0; i < frames; ++i) {
                // A comb outputs the old sample of its slot, the one the bank gathered into
                // `reads` before overwriting it.
                EXPECT_EQ(out[i], reads[i][c]) << "comb " << c << " frame " << i;
            }
            EXPECT_EQ(comb.store, store[c]) << c;
        }
        EXPECT_TRUE(same_bits(lines.data.data(), single.data.data(),
                              static_cast<int>(lines.data.size())))
            << frames;
    }
}

}  // namespace
}  // namespace halvenmoor
