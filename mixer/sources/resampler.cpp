#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVREL_RESAMPLER_AVX2 1
#include <immintrin.h>
#else
#define TAVREL_RESAMPLER_AVX2 0
#endif

namespace tavrel {

namespace {

// The filter: flat to 90% of the lower Nyquist frequency of the two rates, 90 dB
// or more down from that frequency on (so images and aliases of anything below it are
// gone), the band between given to the transition.
constexpr double k_pass = 0.90;  // passband edge, as a fraction of the lower Nyquist
constexpr double k_stop = 1.00;  // stopband edge
constexpr double k_atten_db = 90.0;
// A row per phase of the exact ratio up to this many phases and this table size;
// past either, a grid of rows with linear interpolation between neighbours.
constexpr std::uint64_t k_max_exact_rows = 4096;
constexpr std::size_t k_max_table = std::size_t{1} << 20;  // floats
constexpr std::size_t k_grid_rows = 1024;

// Zeroth-order modified Bessel function of the first kind, for the Kaiser window.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Four lanes of float: native on every x86-64 (and ARM NEON) without flags.
using V4 = float __attribute__((vector_size(16)));

inline V4 load(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float lanes(V4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Both channels' dot products with one row of `taps` coefficients (a multiple of 16).
inline void dot(const float* h, const float* l, const float* r, std::size_t taps, float& out_l,
                float& out_r) {
    V4 l0{}, l1{}, l2{}, l3{}, r0{}, r1{}, r2{}, r3{};
    for (std::size_t t = 0; t < taps; t += 16) {
        const V4 h0 = load(h + t), h1 = load(h + t + 4), h2 = load(h + t + 8),
                 h3 = load(h + t + 12);
        l0 += h0 * load(l + t);
        l1 += h1 * load(l + t + 4);
        l2 += h2 * load(l + t + 8);
        l3 += h3 * load(l + t + 12);
        r0 += h0 * load(r + t);
        r1 += h1 * load(r + t + 4);
        r2 += h2 * load(r + t + 8);
        r3 += h3 * load(r + t + 12);
    }
    out_l = lanes((l0 + l1) + (l2 + l3));
    out_r = lanes((r0 + r1) + (r2 + r3));
}

#if TAVREL_RESAMPLER_AVX2
// The same eight lanes at a time with fused multiply-adds, for processors that have
// them (chosen at run time; the library is built for plain x86-64).
__attribute__((target("avx2,fma"))) inline void dot_avx2(const float* h, const float* l,
                                                         const float* r, std::size_t taps,
                                                         float& out_l, float& out_r) {
    __m256 l0 = _mm256_setzero_ps(), l1 = _mm256_setzero_ps();
    __m256 r0 = _mm256_setzero_ps(), r1 = _mm256_setzero_ps();
    for (std::size_t t = 0; t < taps; t += 16) {
        const __m256 h0 = _mm256_loadu_ps(h + t), h1 = _mm256_loadu_ps(h + t + 8);
        l0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(l + t), l0);
        l1 = _mm256_fmadd_ps(h1, _mm256_loadu_ps(l + t + 8), l1);
        r0 = _mm256_fmadd_ps(h0, _mm256_loadu_ps(r + t), r0);
        r1 = _mm256_fmadd_ps(h1, _mm256_loadu_ps(r + t + 8), r1);
    }
    // Left in the low half, right in the high half, then summed down.
    const __m256 lsum = _mm256_add_ps(l0, l1), rsum = _mm256_add_ps(r0, r1);
    const __m256 mix = _mm256_hadd_ps(lsum, rsum);  // l01 l23 r01 r23 | l45 l67 r45 r67
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(mix), _mm256_extractf128_ps(mix, 1));
    const __m128 pair = _mm_hadd_ps(half, half);  // l, r, l, r
    out_l = _mm_cvtss_f32(pair);
    out_r = _mm_cvtss_f32(_mm_shuffle_ps(pair, pair, 1));
}
#endif

// What the output loop reads.
struct Filter {
    const float* table;
    const float* left;
    const float* right;
    std::size_t taps;
    std::size_t fill;
    std::uint64_t up;
    std::size_t whole;   // input frames from one output to the next
    std::uint64_t part;  // and 1/up frames
    std::uint64_t rows;  // table rows, when interpolated
};

// Output frames from position `pos` and `phase` on, as many as the history holds up
// to `frames`; `Dot` is one of the dot products above.
template <void (*Dot)(const float*, const float*, const float*, std::size_t, float&, float&),
          bool Exact>
__attribute__((always_inline)) inline std::size_t run(const Filter& filter, std::size_t& pos_io,
                                                      std::uint64_t& phase_io, float* out,
                                                      std::size_t frames) {
    // Local copies: stores to `out` would otherwise make the compiler reload them.
    const Filter f = filter;
    std::size_t pos = pos_io;
    std::uint64_t phase = phase_io;
    std::size_t done = 0;
    for (; done < frames && pos + f.taps <= f.fill; ++done) {
        if constexpr (Exact) {
            Dot(f.table + phase * f.taps, f.left + pos, f.right + pos, f.taps, out[done * 2],
                out[done * 2 + 1]);
        } else {
            // Between the two rows either side of the phase.
            const std::uint64_t at = phase * f.rows;
            const std::size_t k = static_cast<std::size_t>(at / f.up);
            const float w = static_cast<float>(at % f.up) / static_cast<float>(f.up);
            float l0, r0, l1, r1;
            Dot(f.table + k * f.taps, f.left + pos, f.right + pos, f.taps, l0, r0);
            Dot(f.table + (k + 1) * f.taps, f.left + pos, f.right + pos, f.taps, l1, r1);
            out[done * 2] = l0 + (l1 - l0) * w;
            out[done * 2 + 1] = r0 + (r1 - r0) * w;
        }
        pos += f.whole;
        phase += f.part;
        if (phase >= f.up) {
            phase -= f.up;
            ++pos;
        }
    }
    pos_io = pos;
    phase_io = phase;
    return done;
}

std::size_t run_plain(const Filter& f, bool exact, std::size_t& pos, std::uint64_t& phase,
                      float* out, std::size_t frames) {
    return exact ? run<dot, true>(f, pos, phase, out, frames)
                 : run<dot, false>(f, pos, phase, out, frames);
}

#if TAVREL_RESAMPLER_AVX2
__attribute__((target("avx2,fma"))) std::size_t run_avx2(const Filter& f, bool exact,
                                                         std::size_t& pos, std::uint64_t& phase,
                                                         float* out, std::size_t frames) {
    return exact ? run<dot_avx2, true>(f, pos, phase, out, frames)
                 : run<dot_avx2, false>(f, pos, phase, out, frames);
}

bool have_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#else
bool have_avx2() { return false; }
#endif

// The filter for one pair of rates.
std::shared_ptr<const FilterTable> make_filter(int in_rate, int out_rate) {
    const int g = std::gcd(in_rate, out_rate);
    const auto up = static_cast<std::uint64_t>(out_rate / g);
    auto table = std::make_shared<FilterTable>();

    // The kernel in input frames: a sinc cut off midway through the transition band,
    // under a Kaiser window as long as the attenuation and the band's width ask.
    const double lower = std::min(in_rate, out_rate);
    const double cutoff = (k_pass + k_stop) / 2 * (lower / 2) / in_rate;  // cycles per frame
    const double width = (k_stop - k_pass) * (lower / 2) / in_rate;
    const double per_tap = 2.285 * 2 * std::numbers::pi * width;  // dB per tap (Kaiser)
    const double span = (k_atten_db - 7.95) / per_tap + 1;
    const std::size_t taps = (static_cast<std::size_t>(std::ceil(span)) + 15) / 16 * 16;
    // The taps rounded up to the vector width buy more attenuation, at no cost.
    const double atten = 7.95 + per_tap * static_cast<double>(taps - 1);
    const double beta = 0.1102 * (atten - 8.7);
    const double half = static_cast<double>(taps) / 2;
    const double i0_beta = bessel_i0(beta);
    auto kernel = [&](double u) {
        const double x = u / half;
        if (x <= -1.0 || x >= 1.0) return 0.0;
        const double arg = 2 * cutoff * u;
        const double sinc =
            arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
        return 2 * cutoff * sinc * bessel_i0(beta * std::sqrt(1 - x * x)) / i0_beta;
    };

    table->taps = taps;
    table->exact = up <= k_max_exact_rows && up * taps <= k_max_table;
    table->rows = table->exact
                      ? static_cast<std::size_t>(up)
                      : std::max<std::size_t>(64, std::min(k_grid_rows, k_max_table / taps));
    // Row k is for an output that lies k / rows of a frame past the input frame
    // under tap taps / 2 - 1; an interpolated table has one more row, for 1.
    const std::size_t rows = table->rows + (table->exact ? 0 : 1);
    table->coeffs.assign(rows * taps, 0.0f);
    std::vector<double> row(taps);
    for (std::size_t k = 0; k < rows; ++k) {
        const double frac = static_cast<double>(k) / static_cast<double>(table->rows);
        double sum = 0.0;
        for (std::size_t t = 0; t < taps; ++t) {
            row[t] = kernel(static_cast<double>(t) - (half - 1) - frac);
            sum += row[t];
        }
        // Each row passes a constant exactly as it is.
        for (std::size_t t = 0; t < taps; ++t)
            table->coeffs[k * taps + t] = static_cast<float>(row[t] / sum);
    }
    return table;
}

// Tables are made where streams are opened (callers' and worker threads, never the
// audio thread) and shared: every play of a piece opens a stream, and at one output
// rate they all want the same table. The few pairs used last are kept.
std::shared_ptr<const FilterTable> shared_filter(int in_rate, int out_rate) {
    struct Entry {
        int in_rate, out_rate;
        std::shared_ptr<const FilterTable> table;
    };
    constexpr std::size_t k_kept = 4;
    static std::mutex lock;
    static std::vector<Entry> kept;  // the most recently used last
    std::lock_guard guard(lock);
    auto it = std::find_if(kept.begin(), kept.end(), [&](const Entry& e) {
        return e.in_rate == in_rate && e.out_rate == out_rate;
    });
    if (it != kept.end()) {
        std::rotate(it, it + 1, kept.end());
    } else {
        if (kept.size() == k_kept) kept.erase(kept.begin());
        kept.push_back({in_rate, out_rate, make_filter(in_rate, out_rate)});
    }
    return kept.back().table;
}

}  // namespace

ResampledStream::ResampledStream(std::unique_ptr<MusicStream> source, int in_rate, int out_rate)
    : m_source(std::move(source)), m_in_rate(in_rate), m_out_rate(out_rate) {
    const int g = std::gcd(in_rate, out_rate);
    m_up = static_cast<std::uint64_t>(out_rate / g);
    m_down = static_cast<std::uint64_t>(in_rate / g);
    m_filter = shared_filter(in_rate, out_rate);
    m_avx2 = have_avx2();
    m_left.assign(m_filter->taps + k_block, 0.0f);
    m_right.assign(m_filter->taps + k_block, 0.0f);
    m_in.assign(k_block * 2, 0.0f);
    reset();
}

void ResampledStream::start(int loops) {
    m_source->start(loops);
    reset();
}

void ResampledStream::reset() {
    // Silence before the first input frame, under the first output's early taps.
    m_fill = m_filter->taps / 2 - 1;
    std::fill(m_left.begin(), m_left.begin() + static_cast<std::ptrdiff_t>(m_fill), 0.0f);
    std::fill(m_right.begin(), m_right.begin() + static_cast<std::ptrdiff_t>(m_fill), 0.0f);
    m_pos = 0;
    m_phase = 0;
    m_out = 0;
    m_in_count = 0;
    m_out_end = 0;
    m_source_ended = false;
}

void ResampledStream::refill() {
    const std::size_t keep = m_fill - m_pos;
    std::copy(m_left.begin() + static_cast<std::ptrdiff_t>(m_pos),
              m_left.begin() + static_cast<std::ptrdiff_t>(m_fill), m_left.begin());
    std::copy(m_right.begin() + static_cast<std::ptrdiff_t>(m_pos),
              m_right.begin() + static_cast<std::ptrdiff_t>(m_fill), m_right.begin());
    m_pos = 0;
    m_fill = keep;
    const std::size_t room = std::min(k_block, m_left.size() - m_fill);
    std::size_t got = 0;
    if (!m_source_ended) {
        got = m_source->read(m_in.data(), room);
        m_in_count += got;
        if (got < room) {
            m_source_ended = true;
            // The last output frame is the last whose time lies before the end.
            m_out_end = (m_in_count * m_up + m_down - 1) / m_down;
        }
    }
    for (std::size_t i = 0; i < got; ++i) {
        m_left[m_fill + i] = m_in[i * 2];
        m_right[m_fill + i] = m_in[i * 2 + 1];
    }
    // Past the end the filter runs on over silence.
    std::fill(m_left.begin() + static_cast<std::ptrdiff_t>(m_fill + got),
              m_left.begin() + static_cast<std::ptrdiff_t>(m_fill + room), 0.0f);
    std::fill(m_right.begin() + static_cast<std::ptrdiff_t>(m_fill + got),
              m_right.begin() + static_cast<std::ptrdiff_t>(m_fill + room), 0.0f);
    m_fill += m_source_ended ? room : got;
}

std::size_t ResampledStream::convert(float* out, std::size_t frames) {
    const Filter f{m_filter->coeffs.data(),
                   m_left.data(),
                   m_right.data(),
                   m_filter->taps,
                   m_fill,
                   m_up,
                   static_cast<std::size_t>(m_down / m_up),
                   m_down % m_up,
                   m_filter->rows};
#if TAVREL_RESAMPLER_AVX2
    if (m_avx2) return run_avx2(f, m_filter->exact, m_pos, m_phase, out, frames);
#endif
    return run_plain(f, m_filter->exact, m_pos, m_phase, out, frames);
}

std::size_t ResampledStream::read(float* out, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
        std::size_t want = frames - done;
        if (m_source_ended) {
            if (m_out >= m_out_end) break;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, m_out_end - m_out));
        }
        const std::size_t got = convert(out + done * 2, want);
        done += got;
        m_out += got;
        if (got < want) refill();
    }
    return done;
}

std::int64_t ResampledStream::length(int loops) const {
    const std::int64_t in = m_source->length(loops);
    if (in < 0) return -1;
    // ceil(in * up / down), without overflow for any length; saturating past 64 bits.
    const auto n = static_cast<std::uint64_t>(in);
    const std::uint64_t whole = n / m_down;
    const auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (whole > (most - m_up) / m_up) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(whole * m_up + (n % m_down * m_up + m_down - 1) / m_down);
}

bool ResampledStream::seek(double seconds) {
    if (!(seconds >= 0.0)) return false;
    // Output frame n lies at input frame n * down / up. The source goes to an input
    // frame that is also an output frame's, a filter's span or more before the point,
    // so the converter's grid lines up with that of a play from the top and its
    // history is full by the point.
    constexpr double k_max_frame = static_cast<double>(std::uint64_t{1} << 40);
    const double frame = std::min(std::floor(seconds * m_out_rate + 0.5), k_max_frame);
    const auto target = static_cast<std::uint64_t>(frame);
    const std::uint64_t at = target * m_down / m_up;
    const std::size_t taps = m_filter->taps;
    const std::uint64_t steps = at > taps ? (at - taps) / m_down : 0;
    if (!m_source->seek(static_cast<double>(steps * m_down) / m_in_rate)) return false;
    reset();
    std::uint64_t drop = target - steps * m_up;
    std::vector<float> scratch(k_block * 2);
    while (drop > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(drop, k_block));
        const std::size_t got = read(scratch.data(), want);
        drop -= got;
        if (got < want) break;  // the play ended before the point
    }
    return true;
}

}  // namespace tavrel
