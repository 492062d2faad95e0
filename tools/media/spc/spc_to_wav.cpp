// spc_to_wav IN.spc OUT.wav SECONDS [MUTE_MASK]: renders through libgme at 32 kHz, for
// listening to and analysing the generated tune.
#include <gme/gme.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

// RIFF fields are little-endian, low byte first.
void put32(std::ofstream& f, uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    f.write(b, 4);
}
void put16(std::ofstream& f, uint16_t v) {
    const char b[2] = {char(v), char(v >> 8)};
    f.write(b, 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s IN.spc OUT.wav SECONDS [MUTE_MASK]\n", argv[0]);
        return 2;
    }
    constexpr int k_rate = 32000;
    Music_Emu* emu = nullptr;
    // Returns null on success, otherwise an error string.
    if (const char* err = gme_open_file(argv[1], &emu, k_rate)) {
        std::fprintf(stderr, "%s\n", err);
        return 1;
    }
    // Each set bit in the mask mutes one voice.
    if (argc > 4) gme_mute_voices(emu, std::atoi(argv[4]));
    gme_start_track(emu, 0);
    // E.g. 10 seconds gives 320000 frames, so 640000 shorts for stereo.
    const long frames = std::atol(argv[3]) * k_rate;
    std::vector<short> pcm(static_cast<size_t>(frames) * 2);
    // The count is in samples across both channels, not frames.
    gme_play(emu, static_cast<int>(pcm.size()), pcm.data());
    gme_delete(emu);

    std::ofstream f(argv[2], std::ios::binary);
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    // 36 covers "WAVE", the 24-byte fmt chunk and the 8-byte data header.
    put32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, 1);
    put16(f, 2);
    put32(f, k_rate);
    // Byte rate: 2 channels of 2 bytes each, so block align is 4.
    put32(f, k_rate * 4);
    put16(f, 4);
    put16(f, 16);
    f.write("data", 4);
    put32(f, bytes);
    for (short s : pcm) put16(f, static_cast<uint16_t>(s));
    // Returns 1 if any write left the stream failed.
    return f ? 0 : 1;
}
