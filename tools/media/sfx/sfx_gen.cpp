// sfx_gen: synthesises the example sound effects and writes them as Ogg Vorbis.
//
//   sfx_gen <grab|climbing|smash|coin> <out.ogg>
//
// Every effect is computed from fixed parameters and a fixed-seed generator, and
// the Ogg serial number is pinned after encoding, so a run always gives the same
// bytes. Effects are mono, 44100 Hz, normalised to a peak of -3 dBFS before
// encoding so that the lossy coder's overshoot stays well clear of clipping.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "ogg_serial.h"

namespace {

constexpr int k_rate = 44100;
constexpr double k_two_pi = 2.0 * std::numbers::pi;
constexpr double k_peak = 0.7079;  // -3 dBFS

using Samples = std::vector<double>;

// xorshift64*: small, fast and the same on every platform, unlike std::rand.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : m_state(seed ? seed : 1) {}
    std::uint64_t next() {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in [-1, 1).
    double bipolar() { return double(next() >> 11) * (2.0 / 9007199254740992.0) - 1.0; }
    // Uniform in [lo, hi).
    double range(double lo, double hi) { return lo + (hi - lo) * 0.5 * (bipolar() + 1.0); }

  private:
    std::uint64_t m_state;
};

std::size_t frames_for(double seconds) { return std::size_t(std::lround(seconds * k_rate)); }

// Short linear ramps at both ends so that no effect starts or stops with a click.
void fade_edges(Samples& s, double in_seconds, double out_seconds) {
    const std::size_t in = std::min(s.size(), frames_for(in_seconds));
    const std::size_t out = std::min(s.size(), frames_for(out_seconds));
    for (std::size_t i = 0; i < in; ++i) s[i] *= double(i) / double(in);
    for (std::size_t i = 0; i < out; ++i) s[s.size() - 1 - i] *= double(i) / double(out);
}

void normalise(Samples& s, double peak) {
    double max = 0.0;
    for (double v : s) max = std::max(max, std::abs(v));
    if (max > 0.0)
        for (double& v : s) v *= peak / max;
}

// grab: a short, soft pluck. A plucked string (Karplus-Strong) excited by
// low-passed noise, with a second, quieter string an octave up for body; the
// averaging loop filter darkens the tone as it rings, which is what makes it soft.
Samples make_grab() {
    Samples out(frames_for(0.32), 0.0);
    Rng rng(0x67726162);  // "grab"
    const auto pluck = [&](double freq, double gain, double loss) {
        const std::size_t period = std::size_t(std::lround(k_rate / freq));
        Samples line(period);
        // Soft excitation: the string's shape when pulled aside by a finger at a
        // quarter of its length (a triangle, whose harmonics fall as 1/n^2 so the
        // fundamental leads), roughened by a little low-passed noise.
        double lp = 0.0, mean = 0.0;
        for (std::size_t i = 0; i < period; ++i) {
            const double x = double(i) / double(period);
            const double shape = x < 0.25 ? x / 0.25 : (1.0 - x) / 0.75;
            lp += 0.3 * (rng.bipolar() - lp);
            line[i] = shape + 0.15 * lp;
            mean += line[i] / double(period);
        }
        for (double& v : line) v -= mean;  // no DC step at the start
        std::size_t at = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::size_t next = (at + 1) % period;
            const double v = line[at];
            line[at] = loss * 0.5 * (v + line[next]);
            at = next;
            out[i] += gain * v;
        }
    };
    pluck(293.66, 1.0, 0.994);   // D4
    pluck(587.33, 0.35, 0.990);  // D5
    for (std::size_t i = 0; i < out.size(); ++i) out[i] *= std::exp(-double(i) / (0.09 * k_rate));
    fade_edges(out, 0.002, 0.02);
    normalise(out, k_peak);
    return out;
}

// climbing: five short rising steps up a pentatonic scale, each a woody square-ish
// blip (odd harmonics) with a quick upward pitch flick at its start, like feet on
// the rungs of a ladder.
Samples make_climbing() {
    constexpr double k_step = 0.11;
    constexpr double k_notes[] = {523.25, 587.33, 659.26, 783.99, 880.00};  // C5 D5 E5 G5 A5
    Samples out(frames_for(k_step * 5 + 0.12), 0.0);
    for (std::size_t n = 0; n < std::size(k_notes); ++n) {
        const std::size_t start = frames_for(k_step * double(n));
        const std::size_t len = frames_for(k_step + 0.1);
        double phase = 0.0;
        for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
            const double t = double(i) / k_rate;
            const double flick = 1.0 - 0.06 * std::exp(-t / 0.008);  // starts 6% flat
            phase += k_two_pi * k_notes[n] * flick / k_rate;
            const double tone = std::sin(phase) + 0.30 * std::sin(3 * phase) +
                                0.12 * std::sin(5 * phase) + 0.15 * std::sin(2 * phase);
            const double release = std::min(1.0, double(len - i) / (0.01 * k_rate));
            const double env = std::min(1.0, t / 0.003) * std::exp(-t / 0.035) * release;
            out[start + i] += 0.8 * (0.85 + 0.05 * double(n)) * env * tone;
        }
    }
    fade_edges(out, 0.001, 0.02);
    normalise(out, k_peak);
    return out;
}

// smash: a crash of breaking material. A low thud, a bright noise burst whose
// colour darkens as it decays, glassy shards (short inharmonic partials) and a
// scatter of falling debris, all dying away over about a second.
Samples make_smash() {
    Samples out(frames_for(1.2), 0.0);
    Rng rng(0x736D617368);  // "smash"

    // Thud: a sine sweeping 90 -> 45 Hz with a fast decay.
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / k_rate;
        phase += k_two_pi * (45.0 + 45.0 * std::exp(-t / 0.05)) / k_rate;
        out[i] += 0.9 * std::sin(phase) * std::exp(-t / 0.07);
    }

    // Noise body: white noise through a one-pole low-pass whose cut-off falls from
    // ~14 kHz to ~1.5 kHz, plus some of the unfiltered noise for the initial crack.
    double lp = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / k_rate;
        const double cutoff = 1500.0 + 12500.0 * std::exp(-t / 0.15);
        const double a = 1.0 - std::exp(-k_two_pi * cutoff / k_rate);
        const double n = rng.bipolar();
        lp += a * (n - lp);
        out[i] += (0.9 * lp + 0.5 * n * std::exp(-t / 0.03)) * std::exp(-t / 0.22);
    }

    // Shards: inharmonic partials between 2 and 7 kHz with short random decays.
    for (int k = 0; k < 9; ++k) {
        const double freq = rng.range(2000.0, 7000.0);
        const double decay = rng.range(0.05, 0.25);
        const double gain = rng.range(0.05, 0.12);
        const double start = rng.range(0.0, 0.04);
        for (std::size_t i = frames_for(start); i < out.size(); ++i) {
            const double t = double(i) / k_rate - start;
            out[i] += gain * std::sin(k_two_pi * freq * t) * std::exp(-t / decay);
        }
    }

    // Debris: short clicks of noise at random moments, sparser and quieter later.
    for (int k = 0; k < 14; ++k) {
        const double start = 0.1 + 0.75 * std::pow(rng.range(0.0, 1.0), 1.6);
        const double gain = 0.35 * std::exp(-start / 0.3);
        const std::size_t first = frames_for(start);
        const std::size_t len = frames_for(rng.range(0.004, 0.015));
        for (std::size_t i = 0; i < len && first + i < out.size(); ++i)
            out[first + i] += gain * rng.bipolar() * std::exp(-double(i) / (0.3 * double(len)));
    }

    fade_edges(out, 0.0005, 0.15);
    normalise(out, k_peak);
    return out;
}

// coin: a bright two-tone chime, B5 then E6 (a fourth up), each a bell-like tone
// with a touch of its octave and twelfth; the second tone rings on.
Samples make_coin() {
    Samples out(frames_for(0.65), 0.0);
    const auto chime = [&](double freq, double start, double decay, double stop, double gain) {
        const std::size_t first = frames_for(start);
        const std::size_t last = std::min(out.size(), frames_for(stop));
        for (std::size_t i = first; i < last; ++i) {
            const double t = double(i - first) / k_rate;
            const double p = k_two_pi * freq * t;
            const double tone = std::sin(p) + 0.25 * std::sin(2 * p) + 0.12 * std::sin(3 * p);
            const double env = std::min(1.0, t / 0.002) * std::exp(-t / decay);
            // The first tone is cut by the second, with a 5 ms release.
            const double release = std::min(1.0, double(last - i) / (0.005 * k_rate));
            out[i] += gain * env * release * tone;
        }
    };
    chime(987.77, 0.0, 0.15, 0.075, 0.8);   // B5
    chime(1318.51, 0.07, 0.16, 0.65, 1.0);  // E6
    fade_edges(out, 0.001, 0.03);
    normalise(out, k_peak);
    return out;
}

// libsndfile writes into memory through its virtual I/O, so the serial number can
// be fixed before anything reaches the disk.
struct MemoryFile {
    std::vector<unsigned char> data;
    sf_count_t pos = 0;
};

sf_count_t vio_length(void* user) {
    return sf_count_t(static_cast<MemoryFile*>(user)->data.size());
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const sf_count_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? f->pos
                                                 : sf_count_t(f->data.size());
    if (base + offset < 0) return -1;
    f->pos = base + offset;
    return f->pos;
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const sf_count_t size = sf_count_t(f->data.size());
    const sf_count_t n = std::clamp<sf_count_t>(size - f->pos, 0, count);
    if (n > 0) std::memcpy(ptr, f->data.data() + f->pos, std::size_t(n));
    f->pos += n;
    return n;
}
sf_count_t vio_write(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    if (std::size_t(f->pos + count) > f->data.size()) f->data.resize(std::size_t(f->pos + count));
    std::memcpy(f->data.data() + f->pos, ptr, std::size_t(count));
    f->pos += count;
    return count;
}
sf_count_t vio_tell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

bool encode_ogg(const Samples& samples, std::vector<unsigned char>& ogg, std::string& error) {
    SF_VIRTUAL_IO vio{vio_length, vio_seek, vio_read, vio_write, vio_tell};
    MemoryFile file;
    SF_INFO info{};
    info.samplerate = k_rate;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE* sf = sf_open_virtual(&vio, SFM_WRITE, &info, &file);
    if (!sf) {
        error = sf_strerror(nullptr);
        return false;
    }
    double quality = 0.6;  // libsndfile's 0..1 scale; keeps the noisy crash clean
    sf_command(sf, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    std::vector<float> pcm(samples.begin(), samples.end());
    const bool written =
        sf_write_float(sf, pcm.data(), sf_count_t(pcm.size())) == sf_count_t(pcm.size());
    if (!written) error = sf_strerror(sf);
    if (sf_close(sf) != 0 && written) {
        error = "closing the encoder failed";
        return false;
    }
    ogg = std::move(file.data);
    return written;
}

struct Effect {
    std::string_view name;
    std::uint32_t serial;
    Samples (*make)();
};
constexpr Effect k_effects[] = {
    {"grab", 0x54560001, make_grab},
    {"climbing", 0x54560002, make_climbing},
    {"smash", 0x54560003, make_smash},
    {"coin", 0x54560004, make_coin},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: sfx_gen <grab|climbing|smash|coin> <out.ogg>\n";
        return 2;
    }
    const std::string_view name = argv[1];
    const auto effect = std::find_if(std::begin(k_effects), std::end(k_effects),
                                     [&](const Effect& e) { return e.name == name; });
    if (effect == std::end(k_effects)) {
        std::cerr << "sfx_gen: unknown effect " << name << '\n';
        return 2;
    }

    std::vector<unsigned char> ogg;
    std::string error;
    if (!encode_ogg(effect->make(), ogg, error)) {
        std::cerr << "sfx_gen: cannot encode " << name << ": " << error << '\n';
        return 1;
    }
    error = tavrel::media::set_ogg_serial(ogg, effect->serial);
    if (!error.empty()) {
        std::cerr << "sfx_gen: encoder output for " << name << " is not valid Ogg: " << error
                  << '\n';
        return 1;
    }

    const std::filesystem::path out_path = argv[2];
    std::filesystem::path tmp_path = out_path;
    tmp_path += ".tmp";
    {
        std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(ogg.data()), std::streamsize(ogg.size()));
        out.close();
        if (!out) {
            std::cerr << "sfx_gen: cannot write " << tmp_path << '\n';
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp_path, out_path, ec);
    if (ec) {
        std::cerr << "sfx_gen: cannot rename " << tmp_path << ": " << ec.message() << '\n';
        return 1;
    }
    return 0;
}
