// libFuzzer target: the OP2 bank loader, then a short tune through any bank it
// accepts (so odd offsets, fixed notes and flags reach the voice driver).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fm/fm_music.h"
#include "fm_fixtures.h"

namespace {

const fm_fixtures::Bytes& tune() {
    static const fm_fixtures::Bytes midi = [] {
        fm_fixtures::Track t;
        for (int i = 0; i < 8; ++i) {
            t.program(0, i, i * 17).note_on(0, i, 20 + i * 13).note_on(0, 9, 33 + i * 7);
            t.bend(0, i, i * 2000);
        }
        t.note_off(40, 0, 20).end(40);
        return fm_fixtures::smf(0, 96, {t});
    }();
    return midi;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bank = tavrel::fm::load_op2_bank(data, size);
    if (!bank) return 0;
    auto stream = tavrel::fm::open_midi(tune().data(), tune().size(), bank, 11025);
    if (!stream) __builtin_trap();  // a valid song must open with any valid bank
    // Every note of the tune starts on the first frame; a few frames of chip output
    // take the driver's writes (the emulator's time is most of a run).
    std::vector<float> buf(2 * 64);
    stream->read(buf.data(), 64);
    return 0;
}
