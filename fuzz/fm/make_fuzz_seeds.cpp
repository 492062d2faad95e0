// Writes the seed corpus of the FM fuzz targets: small MIDI, MUS and XMI files
// covering the parsers' paths and a few OP2 banks.
// Usage: make_fuzz_seeds <midi dir> <bank dir>
#include <cstdio>
#include <fstream>
#include <string>

#include "fm_fixtures.h"

using namespace fm_fixtures;

namespace {

void save(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <midi dir> <bank dir>\n", argv[0]);
        return 2;
    }
    const std::string midi = argv[1], banks = argv[2];

    Track simple;
    simple.program(0, 0, 5).note_on(0, 0, 60).note_off(96, 0, 60).end();
    save(midi + "/simple.mid", smf(0, 96, {simple}));
    save(midi + "/simple.rmi", rmid(smf(0, 96, {simple})));

    Track conductor, melody, drums;
    conductor.tempo(0, 500000)
        .marker(96, "loopStart")
        .tempo(96, 300000)
        .marker(192, "loopEnd")
        .end();
    melody.cc(0, 0, 101, 0).cc(0, 0, 100, 0).cc(0, 0, 6, 12).cc(0, 0, 64, 127);
    melody.note_on(0, 0, 64).bend(24, 0, 12000).note_off(24, 0, 64).cc(0, 0, 64, 0);
    melody.raw(0, {0x90, 67, 90}).raw(10, {69, 90}).raw(10, {67, 0}).raw(0, {69, 0});
    melody.cc(10, 0, 123, 0).cc(0, 0, 121, 0).cc(0, 0, 120, 0).end();
    drums.note_on(0, 9, 36).note_on(0, 9, 42).note_off(48, 9, 36).note_off(0, 9, 42);
    drums.sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}).meta(0, 0x03, "Drums").end();
    save(midi + "/format1_loop.mid", smf(1, 96, {conductor, melody, drums}));

    Track cc111;
    cc111.note_on(0, 1, 50).cc(48, 1, 111, 0).note_off(48, 1, 50).cc(0, 1, 10, 0).end(48);
    save(midi + "/cc111.mid", smf(0, 48, {cc111}));
    save(midi + "/smpte.mid", smf(0, 0xE728, {simple}));
    save(midi + "/format2.mid", smf(2, 96, {simple, cc111}));
    save(midi + "/dense.mid", dense_song(1));
    // A file cut short inside its last track's final event.
    Bytes cut = smf(1, 96, {conductor, melody});
    cut.resize(cut.size() - 5);
    save(midi + "/cut.mid", cut);

    // DMX MUS: notes with and without a volume, percussion, controllers, a bend, a
    // system event and the score end.
    save(midi + "/score.mus",
         mus({0x40, 0,    20, 0x90, 60 | 0x80, 100, 0x81, 0x0C, 0x1F, 35, 0x00, 60, 0x8F, 35,
              70,   0x40, 3,  90,   0x20,      192, 0x30, 11,   0x19, 61, 0x80, 61, 10,   0x60},
             2));
    // XMI: two songs, one with nested For/Next loops, an endless one and a Break.
    const Bytes looped = {0xB0, 116,  3,   0x90, 60,   100,  20,   30,   0xB0, 116,  2,    0x91,
                          64,   90,   10,  10,   0xB0, 117,  127,  0xB0, 117,  127,  0xB0, 116,
                          0,    0x99, 36,  127,  5,    60,   0xB0, 117,  127,  0xB0, 116,  5,
                          0x90, 62,   100, 5,    10,   0xB0, 117,  10,   0xFF, 0x2F, 0};
    const Bytes plain = {0xC0, 5, 0x90, 72,  80,  0x81, 0x00, 0xFF,
                         0x03, 2, 'h',  'i', 127, 0xFF, 0x2F, 0};
    save(midi + "/songs.xmi", xmi({looped, plain}));
    save(midi + "/unpadded.xmi", xmi({plain, looped}, false));

    Op2Record dual;
    dual.flags = 4;
    dual.fine_tune = 150;
    dual.v2.offset = 12;
    Op2Record drum;
    drum.flags = 1;
    drum.fixed_note = 40;
    drum.v1.feedback = 0x3E;
    save(banks + "/sine.op2", op2_bank(Op2Record{}));
    save(banks + "/mixed.op2", op2_bank(dual, {{130, drum}, {1, Op2Record{}}}));
    return 0;
}
