// Measurements on rendered stereo audio: levels, spectra and onsets.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "fft.h"

namespace fm_analysis {

constexpr double pi = 3.14159265358979323846;

// One channel (0 left, 1 right) of interleaved stereo, frames [begin, end).
inline std::vector<float> channel(const std::vector<float>& stereo, int side, std::size_t begin,
                                  std::size_t end) {
    std::vector<float> out;
    end = std::min(end, stereo.size() / 2);
    for (std::size_t i = begin; i < end; ++i) out.push_back(stereo[2 * i + side]);
    return out;
}

inline double rms(const std::vector<float>& x) {
    double s = 0;
    for (float v : x) s += double(v) * v;
    return x.empty() ? 0 : std::sqrt(s / x.size());
}

inline double db(double ratio) { return 20 * std::log10(ratio); }

using test_common::fft;

// Magnitude spectrum of a Hann-windowed block, zero-padded to a power of two.
struct Spectrum {
    std::vector<double> mag;
    double bin_hz = 0;

    Spectrum(const std::vector<float>& x, double rate) {
        std::size_t n = 4;  // a short or empty block still gives a (silent) spectrum
        while (n < x.size()) n <<= 1;
        std::vector<std::complex<double>> a(n);
        for (std::size_t i = 0; i < x.size(); ++i) {
            a[i] = x[i] * (0.5 - 0.5 * std::cos(2 * pi * i / (x.size() - 1)));
        }
        fft(a);
        mag.resize(n / 2);
        for (std::size_t i = 0; i < n / 2; ++i) mag[i] = std::abs(a[i]);
        bin_hz = rate / n;
    }

    double max() const { return *std::max_element(mag.begin(), mag.end()); }

    // Peak magnitude within +-`tolerance` (relative) of `hz`.
    double level_near(double hz, double tolerance = 0.03) const {
        const auto lo = static_cast<std::size_t>(hz * (1 - tolerance) / bin_hz);
        const auto hi =
            std::min(mag.size() - 1, static_cast<std::size_t>(hz * (1 + tolerance) / bin_hz) + 1);
        double m = 0;
        for (std::size_t i = lo; i <= hi; ++i) m = std::max(m, mag[i]);
        return m;
    }

    // Interpolated frequency of local peak at bin i.
    double refine(std::size_t i) const {
        if (i == 0 || i + 1 >= mag.size()) return i * bin_hz;
        const double a = std::log(mag[i - 1] + 1e-12), b = std::log(mag[i] + 1e-12),
                     c = std::log(mag[i + 1] + 1e-12);
        const double d = a - 2 * b + c;
        return (i + (d == 0 ? 0 : 0.5 * (a - c) / d)) * bin_hz;
    }

    // Strongest peak within +-3% of `hz`, interpolated.
    double peak_near(double hz) const {
        const auto lo = static_cast<std::size_t>(hz * 0.97 / bin_hz);
        const auto hi = std::min(mag.size() - 2, static_cast<std::size_t>(hz * 1.03 / bin_hz) + 1);
        std::size_t best = lo;
        for (std::size_t i = lo; i <= hi; ++i) {
            if (mag[i] > mag[best]) best = i;
        }
        return refine(best);
    }

    // The fundamental: the lowest local peak above 20 Hz reaching `fraction` of the
    // strongest one.
    double fundamental(double fraction = 0.2) const {
        const double limit = max() * fraction;
        for (std::size_t i = std::max<std::size_t>(2, 20 / bin_hz); i + 1 < mag.size(); ++i) {
            if (mag[i] >= limit && mag[i] >= mag[i - 1] && mag[i] >= mag[i + 1]) return refine(i);
        }
        return 0;
    }
};

// First frame at which |sample| on either side exceeds `threshold`.
inline std::size_t onset(const std::vector<float>& stereo, float threshold, std::size_t from = 0) {
    for (std::size_t i = 2 * from; i < stereo.size(); ++i) {
        if (std::fabs(stereo[i]) > threshold) return i / 2;
    }
    return stereo.size() / 2;
}

}  // namespace fm_analysis
