// Writes the seed corpus for the loader fuzzer: tiny valid files of each kind the
// mixer recognises, so the fuzzer starts inside every decoder.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "adlib_fixtures.h"
#include "module_fixtures.h"

namespace {

void write_sound(const std::string& path, int format, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        std::exit(1);
    }
    std::vector<float> pcm(static_cast<std::size_t>(channels) * 800);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * std::sin(0.05f * float(i));
    sf_writef_float(f, pcm.data(), 800);
    sf_close(f);
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    write_sound(dir + "/tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 11025, 1);
    write_sound(dir + "/tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 2);
    write_sound(dir + "/tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1);
    // A format 0 MIDI file: one note, then the end of the track.
    write_bytes(dir + "/note.mid",
                {'M', 'T', 'h', 'd', 0,  0, 0,    6,  0,   0,    0,    1,  0, 96, 'M',  'T',  'r',
                 'k', 0,   0,   0,   12, 0, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0,  0xFF, 0x2F, 0});
    // A MOD of one looped sine note; its variants reach the other module loaders.
    write_bytes(dir + "/tone.mod", fixtures::make_tone_mod(8));
    // AdLib music: one note as a DOSBox capture and as an OPL2 VGM; the stream
    // fuzzer's first byte (6) forces the same note as IMF.
    const auto note = fixtures::opl_note(440.0, 100, 20);
    write_bytes(dir + "/note.dro", fixtures::make_dro(note));
    write_bytes(dir + "/note-opl2.vgm", fixtures::make_opl_vgm(note));
    std::vector<unsigned char> imf{6};
    const auto imf_body = fixtures::make_imf(note);
    imf.insert(imf.end(), imf_body.begin(), imf_body.end());
    write_bytes(dir + "/note-forced.imf", imf);
    return 0;
}
