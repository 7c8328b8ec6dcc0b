// The equaliser's band loop: the vector form against the plain form, bit for bit, for every
// block length and band count (the counts the vector form unrolls, 1 to 4, and others).
#include "machines/filters/parameq_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "machines/filters/parameq_machine.h"
#include "tests/support/same_bits.h"

namespace halvenmoor {
namespace {

using namespace parameq_kernels;

// The generator has a fixed seed, so a failure repeats with the same bands and samples. Each pair
// of band count and length draws new bands, histories and audio, and both the output and the
// histories left behind must agree.
TEST(ParameqKernels, BandsMatchThePlainFormForEveryLength) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> type(0, 2);
    std::uniform_real_distribution<float> frequency(20.0f, 20000.0f), gain(0.1f, 10.0f),
        q(0.1f, 10.0f), sample(-1.0f, 1.0f);
    // With 0 bands no coefficients are filled in, and both buffers must still match.
    for (const int n : {0, 1, 2, 3, 4, 5, 32}) {
        for (int frames = 1; frames <= 128; ++frames) {
            BandCoefficients c[kMaxBands];
            BandStates plain{};
            for (int b = 0; b < n; ++b) {
                EqBand band;
                band.type = type(rng);
                band.frequency = frequency(rng);
                band.gain = gain(rng);
                band.q = q(rng);
                band.design();
                c[b] = {band.b0, band.b1, band.b2, band.a1n, band.a2n};
                for (int ch = 0; ch < 2; ++ch) {
                    plain.z1[b][ch] = sample(rng);
                    plain.z2[b][ch] = sample(rng);
                }
            }
            // The copy has to come before either run, since each run updates its states in place
            // and both must start from the same history.
            BandStates vector = plain;
            std::vector<float> plain_buffer(2 * static_cast<size_t>(frames));
            for (float& x : plain_buffer) x = sample(rng);
            std::vector<float> buffer = plain_buffer;
            run_bands_plain(c, plain, n, plain_buffer.data(), frames);
            run_bands(c, vector, n, buffer.data(), frames);
            EXPECT_TRUE(same_bits(buffer.data(), plain_buffer.data(), 2 * frames))
                << n << " bands, " << frames << " frames";
            // The two channels of a band lie side by side, so 2 * n floats from the first cover
            // just the bands in use: 10 floats for 5 bands.
            EXPECT_TRUE(same_bits(&vector.z1[0][0], &plain.z1[0][0], 2 * n)) << frames;
            EXPECT_TRUE(same_bits(&vector.z2[0][0], &plain.z2[0][0], 2 * n)) << frames;
        }
    }
}

}  // namespace
}  // namespace halvenmoor
