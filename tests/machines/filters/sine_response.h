#pragma once

#include <cmath>
#include <complex>
#include <functional>
#include <vector>

namespace halvenmoor::test {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kRate = 44100.0;

// Complex gain of a system at `hz`, measured on a sine: the system's output is projected
// onto e^(iωn) over one second (a whole number of cycles for whole-Hz frequencies, so other
// frequencies and the signal's own image cancel exactly) after one second of settling.
// `run` processes `frames` interleaved stereo frames in place; both channels carry the sine
// and the left channel's output is measured.
inline std::complex<double> measure_gain(const std::function<void(float*, int)>& run, int hz,
                                         double amplitude, int block = 128) {
    const int settle = 44100, window = 44100;
    const double w = 2.0 * kPi * hz / kRate;
    std::complex<double> in_sum = 0.0, out_sum = 0.0;
    std::vector<float> buf(2 * static_cast<size_t>(block));
    for (int start = 0; start < settle + window; start += block) {
        std::vector<double> x(block);
        for (int i = 0; i < block; ++i) {
            x[i] = amplitude * std::sin(w * (start + i));
            buf[2 * i] = buf[2 * i + 1] = static_cast<float>(x[i]);
        }
        run(buf.data(), block);
        for (int i = 0; i < block; ++i) {
            const int n = start + i;
            if (n < settle || n >= settle + window) continue;
            const std::complex<double> e = std::polar(1.0, -w * n);
            in_sum += static_cast<double>(static_cast<float>(x[i])) * e;
            out_sum += static_cast<double>(buf[2 * i]) * e;
        }
    }
    return out_sum / in_sum;
}

inline double db(double gain) {
    return 20.0 * std::log10(gain);
}

}  // namespace halvenmoor::test
