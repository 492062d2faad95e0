// OP2 bank parsing and the built-in banks.
#include "op2_bank.h"

#include <cstring>
#include <iterator>

#include "fm_music.h"

namespace tavrel::fm {

// Freedoom's GENMIDI lump, compiled in at build time (freedoom_genmidi.cpp).
extern const unsigned char freedoom_genmidi[];
extern const std::size_t freedoom_genmidi_size;

namespace {

OplVoice parse_voice(const std::uint8_t* p) {
    OplVoice v;
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t* o = p + 7 * i;
        v.op[i].character = o[0];
        v.op[i].attack_decay = o[1];
        v.op[i].sustain_release = o[2];
        v.op[i].waveform = o[3];
        v.op[i].ksl = o[4] & 0xC0;
        v.op[i].level = o[5] & 0x3F;
        if (i == 0) v.feedback = o[6] & 0x0F;  // bits 7-4 are output bits we own
    }
    v.note_offset = static_cast<std::int16_t>(p[14] | (p[15] << 8));
    return v;
}

}  // namespace

std::shared_ptr<const Bank> load_op2_bank(const std::uint8_t* data, std::size_t size) {
    static constexpr char k_magic[] = "#OPL_II#";
    // The names after the records are part of the format; a file without them was
    // cut short, so the whole layout must be there (extra trailing bytes are ignored).
    if (data == nullptr || size < k_op2_file_size ||
        std::memcmp(data, k_magic, k_op2_magic_size) != 0) {
        return nullptr;
    }
    auto bank = std::make_shared<Bank>();
    for (int i = 0; i < Bank::k_instrument_count; ++i) {
        const std::uint8_t* r = data + k_op2_magic_size + k_op2_record_size * i;
        Instrument& ins = bank->m_instruments[i];
        ins.flags = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
        ins.fine_tune = r[2];
        ins.fixed_note = r[3] & 0x7F;
        ins.voice[0] = parse_voice(r + 4);
        ins.voice[1] = parse_voice(r + 20);
    }
    return bank;
}

namespace {

// Operator shorthand: character (0x20), attack/decay, sustain/release, waveform,
// KSL bits, total level.
constexpr OplVoice::Operator op(std::uint8_t ch, std::uint8_t ad, std::uint8_t sr, std::uint8_t ws,
                                std::uint8_t ksl, std::uint8_t tl) {
    return OplVoice::Operator{ch, ad, sr, ws, ksl, tl};
}

OplVoice voice(OplVoice::Operator mod, OplVoice::Operator car, std::uint8_t fb,
               std::int16_t offset) {
    OplVoice v;
    v.op = {mod, car};
    v.feedback = fb;
    v.note_offset = offset;
    return v;
}

Instrument melodic(const OplVoice& v) {
    Instrument ins;
    ins.voice[0] = v;
    return ins;
}

Instrument drum(const OplVoice& v, int note) {
    Instrument ins;
    ins.flags = Instrument::k_fixed_pitch_flag;
    ins.fixed_note = static_cast<std::uint8_t>(note);
    ins.voice[0] = v;
    return ins;
}

std::shared_ptr<const Bank> make_default_bank() {
    // The player sounds keys an octave above standard pitch (the OP2 convention), so
    // voices with a x1 carrier take an offset of -12.
    constexpr std::int16_t k_octave_down = -12;
    // One voice per General MIDI family of eight programs.
    const OplVoice family[16] = {
        // piano: bright attack decaying towards a mellow tail
        voice(op(0x21, 0xF3, 0xF6, 0, 0x40, 0x1C), op(0x21, 0xF3, 0xF6, 0, 0x00, 0), 0x06,
              k_octave_down),
        // chromatic percussion: mallets and bells, inharmonic x4 modulator
        voice(op(0x24, 0xF5, 0xF7, 0, 0x00, 0x24), op(0x21, 0xF4, 0xF7, 0, 0x00, 0), 0x00,
              k_octave_down),
        // organ: additive fundamental and octave, held
        voice(op(0x22, 0xF0, 0x07, 0, 0x00, 0x0A), op(0x21, 0xF0, 0x07, 0, 0x00, 0), 0x01,
              k_octave_down),
        // guitar: plucked
        voice(op(0x21, 0xF3, 0xF6, 0, 0x40, 0x18), op(0x21, 0xF3, 0xF7, 0, 0x00, 0), 0x0A,
              k_octave_down),
        // bass
        voice(op(0x21, 0xF4, 0xF6, 0, 0x00, 0x16), op(0x21, 0xF3, 0xF8, 0, 0x00, 0), 0x08,
              k_octave_down),
        // strings: slow attack, vibrato
        voice(op(0x21, 0x72, 0x16, 0, 0x40, 0x1E), op(0x61, 0x62, 0x17, 0, 0x00, 0), 0x06,
              k_octave_down),
        // ensemble: softer, slower
        voice(op(0x21, 0x62, 0x16, 0, 0x40, 0x22), op(0x61, 0x52, 0x17, 0, 0x00, 0), 0x04,
              k_octave_down),
        // brass
        voice(op(0x21, 0x86, 0x16, 0, 0x00, 0x16), op(0x21, 0x75, 0x17, 0, 0x00, 0), 0x0C,
              k_octave_down),
        // reed
        voice(op(0x22, 0x86, 0x16, 0, 0x40, 0x1A), op(0x21, 0x75, 0x17, 0, 0x00, 0), 0x08,
              k_octave_down),
        // pipe: nearly pure, breathy feedback
        voice(op(0x61, 0x75, 0x17, 0, 0x00, 0x30), op(0x61, 0x74, 0x17, 0, 0x00, 0), 0x0C,
              k_octave_down),
        // synth lead: sawtooth-like
        voice(op(0x21, 0xF1, 0x07, 0, 0x00, 0x12), op(0x21, 0xF1, 0x07, 0, 0x00, 0), 0x0E,
              k_octave_down),
        // synth pad: additive, slow
        voice(op(0x62, 0x42, 0x14, 1, 0x00, 0x10), op(0x61, 0x42, 0x14, 0, 0x00, 0), 0x01,
              k_octave_down),
        // synth effects: tremolo
        voice(op(0xA4, 0x52, 0x15, 0, 0x00, 0x18), op(0xA1, 0x52, 0x15, 0, 0x00, 0), 0x06,
              k_octave_down),
        // ethnic: plucked, x3 modulator
        voice(op(0x23, 0xF5, 0xF6, 0, 0x40, 0x16), op(0x21, 0xF4, 0xF7, 0, 0x00, 0), 0x0A,
              k_octave_down),
        // percussive: short struck tones
        voice(op(0x25, 0xF7, 0xF8, 0, 0x00, 0x1A), op(0x21, 0xF6, 0xF8, 0, 0x00, 0), 0x04,
              k_octave_down),
        // sound effects: noisy
        voice(op(0x2F, 0xF3, 0x05, 0, 0x00, 0x0C), op(0x21, 0xF3, 0x05, 0, 0x00, 0), 0x0E,
              k_octave_down),
    };

    // Drum shapes; each key picks a shape and the fixed key it sounds at.
    const OplVoice kick =
        voice(op(0x00, 0xF8, 0xF8, 0, 0x00, 0x10), op(0x00, 0xF6, 0xF7, 0, 0x00, 0), 0x0C, 0);
    const OplVoice snare =
        voice(op(0x0F, 0xF8, 0xF8, 0, 0x00, 0x00), op(0x02, 0xF7, 0xF7, 0, 0x00, 0), 0x0E, 0);
    const OplVoice tom =
        voice(op(0x01, 0xF7, 0xF7, 0, 0x00, 0x18), op(0x01, 0xF6, 0xF6, 0, 0x00, 0), 0x04, 0);
    const OplVoice closed_hat =
        voice(op(0x0F, 0xFA, 0xFA, 0, 0x00, 0x00), op(0x0F, 0xF9, 0xFA, 0, 0x00, 4), 0x0E, 0);
    const OplVoice cymbal =
        voice(op(0x0F, 0xF5, 0xF5, 0, 0x00, 0x00), op(0x0F, 0xF4, 0xF4, 0, 0x00, 4), 0x0E, 0);
    const OplVoice block =
        voice(op(0x03, 0xFA, 0xFA, 0, 0x00, 0x10), op(0x01, 0xF9, 0xF9, 0, 0x00, 0), 0x02, 0);
    const OplVoice bell =
        voice(op(0x27, 0xF3, 0xF5, 0, 0x00, 0x20), op(0x21, 0xF3, 0xF5, 0, 0x00, 0), 0x00, 0);

    struct DrumMap {
        const OplVoice* shape;
        int key;
    };
    const DrumMap drums[Bank::k_last_drum_note - Bank::k_first_drum_note + 1] = {
        {&kick, 33},   {&kick, 35},       {&block, 79},      {&snare, 60},       // 35-38
        {&snare, 64},  {&snare, 62},      {&tom, 31},        {&closed_hat, 84},  // 39-42
        {&tom, 33},    {&closed_hat, 86}, {&tom, 36},        {&cymbal, 84},      // 43-46
        {&tom, 39},    {&tom, 42},        {&cymbal, 79},     {&tom, 45},         // 47-50
        {&cymbal, 88}, {&cymbal, 76},     {&cymbal, 91},     {&closed_hat, 91},  // 51-54
        {&cymbal, 81}, {&block, 71},      {&cymbal, 77},     {&closed_hat, 76},  // 55-58
        {&cymbal, 90}, {&tom, 60},        {&tom, 55},        {&tom, 52},         // 59-62
        {&tom, 50},    {&tom, 45},        {&tom, 57},        {&tom, 52},         // 63-66
        {&block, 74},  {&block, 69},      {&closed_hat, 93}, {&closed_hat, 88},  // 67-70
        {&bell, 84},   {&bell, 81},       {&closed_hat, 80}, {&closed_hat, 74},  // 71-74
        {&block, 84},  {&block, 78},      {&block, 73},      {&tom, 65},         // 75-78
        {&tom, 60},    {&bell, 96},       {&bell, 96},                           // 79-81
    };

    auto bank = std::make_shared<Bank>();
    for (int p = 0; p < 128; ++p) bank->m_instruments[p] = melodic(family[p / 8]);
    for (int n = Bank::k_first_drum_note; n <= Bank::k_last_drum_note; ++n) {
        const DrumMap& d = drums[n - Bank::k_first_drum_note];
        bank->m_instruments[Bank::k_first_drum_record + n - Bank::k_first_drum_note] =
            drum(*d.shape, d.key);
    }
    return bank;
}

}  // namespace

std::shared_ptr<const Bank> default_bank() {
    static const std::shared_ptr<const Bank> bank = make_default_bank();
    return bank;
}

namespace {

constexpr const char* k_builtin_names[] = {"Tavrel General MIDI", "Freedoom GENMIDI"};
constexpr int k_builtin_count = static_cast<int>(std::size(k_builtin_names));

}  // namespace

int builtin_bank_count() { return k_builtin_count; }

const char* builtin_bank_name(int index) {
    return index >= 0 && index < k_builtin_count ? k_builtin_names[index] : nullptr;
}

std::shared_ptr<const Bank> builtin_bank(int index) {
    switch (index) {
        case 0:
            return default_bank();
        case 1: {
            static const std::shared_ptr<const Bank> bank =
                load_op2_bank(freedoom_genmidi, freedoom_genmidi_size);
            return bank;
        }
        default:
            return nullptr;
    }
}

std::shared_ptr<const Bank> choose_bank(int chosen, std::shared_ptr<const Bank> file,
                                        int fallback) {
    if (chosen >= 0) return builtin_bank(chosen);
    if (file) return file;
    return builtin_bank(fallback);
}

}  // namespace tavrel::fm
