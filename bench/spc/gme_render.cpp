// The least program that renders chip music to a WAV file: libgme at the asked rate,
// 4096-frame blocks, 16-bit samples written as float. The baseline process for
//   time tavrel-play --render out.wav --seconds 120 spy_game.spc
// against
//   time gme_render spy_game.spc out.wav 120 [rate]
#include <gme/gme.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s file out.wav seconds [rate]\n", argv[0]);
        return 2;
    }
    const int rate = argc > 4 ? std::atoi(argv[4]) : 44100;
    const auto frames = static_cast<long long>(std::atof(argv[3]) * rate);
    Music_Emu* emu = nullptr;
    if (gme_err_t err = gme_open_file(argv[1], &emu, rate)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err);
        return 1;
    }
    gme_set_autoload_playback_limit(emu, 0);
    gme_start_track(emu, 0);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(argv[2], SFM_WRITE, &info);
    if (!out) {
        std::fprintf(stderr, "%s: %s\n", argv[2], sf_strerror(nullptr));
        return 1;
    }
    constexpr int k_block = 4096;
    std::vector<short> pcm(k_block * 2);
    std::vector<float> buf(k_block * 2);
    for (long long done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<long long>(k_block, frames - done));
        gme_play(emu, n * 2, pcm.data());
        for (int i = 0; i < n * 2; ++i) buf[i] = pcm[i] / 32768.0f;
        sf_writef_float(out, buf.data(), n);
        done += n;
    }
    sf_close(out);
    gme_delete(emu);
    return 0;
}
