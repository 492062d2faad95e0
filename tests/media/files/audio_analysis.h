// Measurements on mono audio used to check the character of the effects.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include "fft.h"

namespace media_test {

inline double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    end = std::min(end, x.size());
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += double(x[i]) * x[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

inline double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p = std::max(p, double(std::abs(v)));
    return p;
}

// Power spectrum of x[begin, begin + n) with a Hann window; n is a power of two.
// Bin k is k * rate / n Hz, for k < n / 2.
inline std::vector<double> power_spectrum(const std::vector<float>& x, std::size_t begin,
                                          std::size_t n) {
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
        a[i] = begin + i < x.size() ? w * x[begin + i] : 0.0;
    }
    test_common::fft(a);
    std::vector<double> power(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) power[k] = std::norm(a[k]);
    return power;
}

// The strongest frequency between lo and hi Hz in x[begin, begin + n), refined by
// parabolic interpolation between bins.
inline double dominant_hz(const std::vector<float>& x, std::size_t begin, std::size_t n,
                          double rate, double lo, double hi) {
    const std::vector<double> p = power_spectrum(x, begin, n);
    const double bin_hz = rate / double(n);
    std::size_t best = 0;
    for (std::size_t k = std::max<std::size_t>(1, std::size_t(lo / bin_hz));
         k + 1 < p.size() && double(k) * bin_hz <= hi; ++k)
        if (best == 0 || p[k] > p[best]) best = k;
    const double a = std::log(p[best - 1] + 1e-30), b = std::log(p[best] + 1e-30),
                 c = std::log(p[best + 1] + 1e-30);
    const double denom = a - 2 * b + c;
    const double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
    return (double(best) + shift) * bin_hz;
}

// Share of the power of x[begin, begin + n) that lies between lo and hi Hz.
inline double band_share(const std::vector<double>& power, double bin_hz, double lo, double hi) {
    double in = 0.0, all = 0.0;
    for (std::size_t k = 1; k < power.size(); ++k) {
        all += power[k];
        const double f = double(k) * bin_hz;
        if (f >= lo && f < hi) in += power[k];
    }
    return all > 0.0 ? in / all : 0.0;
}

// Geometric over arithmetic mean of the power between lo and hi Hz: near 1 for
// noise, near 0 for a few pure tones.
inline double spectral_flatness(const std::vector<double>& power, double bin_hz, double lo,
                                double hi) {
    double log_sum = 0.0, sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 1; k < power.size(); ++k) {
        const double f = double(k) * bin_hz;
        if (f < lo || f >= hi) continue;
        log_sum += std::log(power[k] + 1e-30);
        sum += power[k];
        ++count;
    }
    if (count == 0 || sum <= 0.0) return 0.0;
    return std::exp(log_sum / double(count)) / (sum / double(count));
}

// Power-weighted mean frequency.
inline double spectral_centroid(const std::vector<double>& power, double bin_hz) {
    double weighted = 0.0, sum = 0.0;
    for (std::size_t k = 1; k < power.size(); ++k) {
        weighted += double(k) * bin_hz * power[k];
        sum += power[k];
    }
    return sum > 0.0 ? weighted / sum : 0.0;
}

}  // namespace media_test
