// The output configuration a fuzz input asks for. An input that ends with three
// bytes (channels, rate, buffer) and the marker "CFG" gets that configuration and
// is taken without those six bytes; any other input, the kept corpora from before
// the configuration was drawn among them, plays at the one configuration they
// were found with (22050 Hz, stereo, 512 frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz_config {

struct Config {
    int rate = 22050;
    int channels = 2;
    int frames = 512;  // the device's buffer, and the frames of one render
    bool operator==(const Config&) const = default;
};

// Output rates from 8 kHz to 192 kHz: the usual ones, and some that make rate
// conversion ratios awkward.
inline constexpr int k_rates[16] = {8000,  11025, 12345, 16000, 22050, 24000, 32000,  37800,
                                    44100, 48000, 50000, 63997, 88200, 96000, 176400, 192000};
inline constexpr int k_frames[8] = {16, 64, 256, 512, 1000, 1024, 4096, 8192};

// Takes the configuration off the end of the input (shortening `size`), if it
// carries one.
inline Config take(const std::uint8_t* data, std::size_t& size) {
    Config c;
    if (size < 6 || std::memcmp(data + size - 3, "CFG", 3) != 0) return c;
    const std::uint8_t* p = data + size - 6;
    c.channels = 1 + p[0] % 8;
    c.rate = k_rates[p[1] % 16];
    c.frames = k_frames[p[2] % 8];
    size -= 6;
    return c;
}

}  // namespace fuzz_config
