#include "player/mix_loops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace halvenmoor {
namespace {

// Samples of every kind the loops meet: music-sized values, values far beyond the 16-bit
// range, zeros of both signs, subnormals, infinities and NaNs.
std::vector<float> varied_samples(int count, std::mt19937& rng) {
    std::uniform_real_distribution<float> music(-40000.0f, 40000.0f);
    std::uniform_int_distribution<int> kind(0, 15);
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              -1e-40f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              3e38f,
                              10922.5f,
                              -10923.0f};
    std::vector<float> v(static_cast<std::size_t>(count));
    for (float& x : v) {
        const int k = kind(rng);
        x = k < 10 ? specials[k] : music(rng);
    }
    return v;
}

// Bit for bit, NaNs included; memcmp is not given the null data of empty vectors.
template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Bit for bit, except that any NaN matches any NaN. When both terms of a sum are NaNs (a NaN
// in the mix plus infinity times a gain of 0, say), the processor returns the first term's,
// and which term comes first is the compiler's choice, not the code's: it differs between
// builds of the same plain loop. The master turns every NaN into 0, so it is never heard.
bool same_sums(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

// The forms of the two sums: the one the graph calls, and each vector form the processor
// can run.
struct SumForms {
    const char* name;
    void (*add_scaled)(float*, const float*, float, int);
    void (*add_panned)(float*, const float*, float, float, int);
};

std::vector<SumForms> sum_forms() {
    std::vector<SumForms> forms = {{"chosen", &add_scaled_samples, &add_panned_frames}};
#if defined(__SSE2__)
    forms.push_back({"sse2", &sse2::add_scaled_samples, &sse2::add_panned_frames});
#endif
#if defined(HALVENMOOR_MIX_AVX)
    if (avx::available())
        forms.push_back({"avx", &avx::add_scaled_samples, &avx::add_panned_frames});
#endif
    return forms;
}

TEST(MixLoops, EqualThePlainFormsForEveryLength) {
    std::mt19937 rng(7);
    const float gains[] = {0.0f, 1.0f, -0.70710677f, 0.3f, 2.5f, 1e-30f, 3e30f};
    for (int count = 0; count <= 260; ++count) {
        const std::vector<float> in = varied_samples(count, rng);
        const std::vector<float> base = varied_samples(count, rng);
        for (float gain : gains) {
            std::vector<float> a = base, b = base;
            scale_samples(a.data(), in.data(), gain, count);
            plain::scale_samples(b.data(), in.data(), gain, count);
            ASSERT_TRUE(same_bits(a, b))
                << "scale, count " << count << ", gain " << gain;

            for (const SumForms& form : sum_forms()) {
                a = base, b = base;
                form.add_scaled(a.data(), in.data(), gain, count);
                plain::add_scaled_samples(b.data(), in.data(), gain, count);
                ASSERT_TRUE(same_sums(a, b))
                    << form.name << " add, count " << count << ", gain " << gain;

                a = base, b = base;
                form.add_panned(a.data(), in.data(), gain, 0.6f, count / 2);
                plain::add_panned_frames(b.data(), in.data(), gain, 0.6f, count / 2);
                ASSERT_TRUE(same_sums(a, b))
                    << form.name << " panned, frames " << count / 2 << ", left gain " << gain;
            }
        }
        std::vector<float> a = in, b = in;
        std::vector<int16_t> out_a(in.size(), 1), out_b(in.size(), 1);
        scale_to_output(a.data(), out_a.data(), count);
        plain::scale_to_output(b.data(), out_b.data(), count);
        ASSERT_TRUE(same_bits(a, b)) << count;
        ASSERT_EQ(out_a, out_b) << "output, count " << count;
    }
}

// The master's conversion on values whose result follows from x 3, the clip and truncation.
TEST(MixLoops, OutputSamplesAreThreeTimesTheMixClippedAndTruncated) {
    struct Case {
        float mix;
        float scaled;
        int16_t sample;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1000.5f, 3001.5f, 3001},     {-0.4f, -1.2f, -1},           {-0.25f, -0.75f, 0},
        {10922.5f, 32767.5f, 32767},  {10923.0f, 32769.0f, 32767},  {-10922.75f, -32768.25f, -32768},
        {-20000.0f, -60000.0f, -32768}, {0.0f, 0.0f, 0},            {nan, nan, 0},
    };
    // Nine cases, run at lengths that take the four-wide loop and the tail alike.
    for (int repeat : {1, 2, 3}) {
        std::vector<float> mix;
        for (int r = 0; r < repeat; ++r)
            for (const Case& c : cases) mix.push_back(c.mix);
        std::vector<int16_t> out(mix.size());
        scale_to_output(mix.data(), out.data(), static_cast<int>(mix.size()));
        for (std::size_t j = 0; j < mix.size(); ++j) {
            const Case& c = cases[j % std::size(cases)];
            if (std::isnan(c.scaled)) {
                EXPECT_TRUE(std::isnan(mix[j]));
            } else {
                EXPECT_EQ(c.scaled, mix[j]) << c.mix;
            }
            EXPECT_EQ(c.sample, out[j]) << c.mix;
        }
    }
}

}  // namespace
}  // namespace halvenmoor
