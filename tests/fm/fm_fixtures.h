// Builders for small MIDI files and OP2 banks, shared by the FM tests, the fuzz
// seed generator and the benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "wad.h"

namespace fm_fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void put_vlq(Bytes& out, std::uint32_t v) {
    std::uint8_t tmp[5];
    int n = 0;
    tmp[n++] = v & 0x7F;
    while ((v >>= 7) != 0) tmp[n++] = 0x80 | (v & 0x7F);
    while (n > 0) out.push_back(tmp[--n]);
}
inline void put_be(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back((v >> (8 * i)) & 0xFF);
}
inline void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}

// One MTrk body, written event by event; every call takes the delta time first.
class Track {
  public:
    Track& raw(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes) {
        put_vlq(m_bytes, delta);
        m_bytes.insert(m_bytes.end(), bytes);
        return *this;
    }
    Track& note_on(std::uint32_t d, int ch, int note, int vel = 127) {
        return raw(d, {u8(0x90 | ch), u8(note), u8(vel)});
    }
    Track& note_off(std::uint32_t d, int ch, int note) {
        return raw(d, {u8(0x80 | ch), u8(note), 64});
    }
    Track& cc(std::uint32_t d, int ch, int num, int value) {
        return raw(d, {u8(0xB0 | ch), u8(num), u8(value)});
    }
    Track& program(std::uint32_t d, int ch, int prog) { return raw(d, {u8(0xC0 | ch), u8(prog)}); }
    Track& bend(std::uint32_t d, int ch, int value) {
        return raw(d, {u8(0xE0 | ch), u8(value & 0x7F), u8(value >> 7)});
    }
    Track& meta(std::uint32_t d, int type, std::string_view body) {
        put_vlq(m_bytes, d);
        m_bytes.push_back(0xFF);
        m_bytes.push_back(u8(type));
        put_vlq(m_bytes, static_cast<std::uint32_t>(body.size()));
        m_bytes.insert(m_bytes.end(), body.begin(), body.end());
        return *this;
    }
    Track& tempo(std::uint32_t d, std::uint32_t us) {
        const char b[3] = {char(us >> 16), char(us >> 8), char(us)};
        return meta(d, 0x51, std::string_view(b, 3));
    }
    Track& marker(std::uint32_t d, std::string_view text) { return meta(d, 0x06, text); }
    Track& sysex(std::uint32_t d, std::initializer_list<std::uint8_t> body) {
        put_vlq(m_bytes, d);
        m_bytes.push_back(0xF0);
        put_vlq(m_bytes, static_cast<std::uint32_t>(body.size()));
        m_bytes.insert(m_bytes.end(), body);
        return *this;
    }
    Track& end(std::uint32_t d = 0) { return meta(d, 0x2F, {}); }
    const Bytes& bytes() const { return m_bytes; }

  private:
    static std::uint8_t u8(int v) { return static_cast<std::uint8_t>(v); }
    Bytes m_bytes;
};

inline Bytes chunk(const char* id, const Bytes& body) {
    Bytes out(id, id + 4);
    put_be(out, static_cast<std::uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes smf(int format, int division, const std::vector<Track>& tracks) {
    Bytes header;
    put_be(header, format, 2);
    put_be(header, static_cast<std::uint32_t>(tracks.size()), 2);
    put_be(header, division, 2);
    Bytes out = chunk("MThd", header);
    for (const Track& t : tracks) {
        const Bytes c = chunk("MTrk", t.bytes());
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

inline Bytes rmid(const Bytes& smf_bytes) {
    Bytes body = {'R', 'M', 'I', 'D', 'd', 'a', 't', 'a'};
    put_le(body, static_cast<std::uint32_t>(smf_bytes.size()), 4);
    body.insert(body.end(), smf_bytes.begin(), smf_bytes.end());
    if (smf_bytes.size() & 1) body.push_back(0);
    Bytes out = {'R', 'I', 'F', 'F'};
    put_le(out, static_cast<std::uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A DMX MUS lump around `score` (its events and delays as in the file), declaring
// `instruments` instruments in its header.
inline Bytes mus(const Bytes& score, int instruments = 0) {
    Bytes out = {'M', 'U', 'S', 0x1A};
    put_le(out, static_cast<std::uint32_t>(score.size()), 2);
    put_le(out, static_cast<std::uint32_t>(16 + 2 * instruments), 2);
    put_le(out, 1, 2);  // primary channels
    put_le(out, 0, 2);  // secondary channels
    put_le(out, static_cast<std::uint32_t>(instruments), 2);
    put_le(out, 0, 2);
    for (int i = 0; i < instruments; ++i) put_le(out, static_cast<std::uint32_t>(i), 2);
    out.insert(out.end(), score.begin(), score.end());
    return out;
}

// An IFF chunk whose body starts with a four-byte type (FORM, CAT ).
inline Bytes typed_chunk(const char* id, const char* type, const Bytes& body) {
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    return chunk(id, typed);
}

// An XMI file: FORM XDIR with the song count, then CAT XMID with one FORM XMID per
// song, each holding just its EVNT stream. `pad` adds the IFF pad byte after
// odd-sized chunks.
inline Bytes xmi(const std::vector<Bytes>& songs, bool pad = true) {
    auto padded = [&](Bytes c) {
        if (pad && (c.size() & 1)) c.push_back(0);
        return c;
    };
    Bytes count;
    put_le(count, static_cast<std::uint32_t>(songs.size()), 2);
    Bytes out = typed_chunk("FORM", "XDIR", chunk("INFO", count));
    Bytes forms;
    for (const Bytes& events : songs) {
        const Bytes form = padded(typed_chunk("FORM", "XMID", padded(chunk("EVNT", events))));
        forms.insert(forms.end(), form.begin(), form.end());
    }
    const Bytes cat = typed_chunk("CAT ", "XMID", forms);
    out.insert(out.end(), cat.begin(), cat.end());
    return out;
}

// One OP2 voice as its 16 file bytes.
struct Op2Voice {
    std::array<std::uint8_t, 6> mod{0x21, 0x00, 0x0F, 0, 0, 0x3F};  // char AD SR WS KSL TL
    std::uint8_t feedback = 0;
    std::array<std::uint8_t, 6> car{0x21, 0xF0, 0x0F, 0, 0, 0x00};
    std::int16_t offset = 0;

    void write(std::uint8_t* p) const {
        std::memcpy(p, mod.data(), 6);
        p[6] = feedback;
        std::memcpy(p + 7, car.data(), 6);
        p[13] = 0;
        p[14] = static_cast<std::uint8_t>(offset & 0xFF);
        p[15] = static_cast<std::uint8_t>((offset >> 8) & 0xFF);
    }
};

// A held sine: the carrier alone at full level (the modulator has attack rate 0,
// so its envelope never opens and it does not modulate), key-on sustains, key-off
// releases at once.
inline Op2Voice sine_voice() { return Op2Voice{}; }

struct Op2Record {
    std::uint16_t flags = 0;
    std::uint8_t fine_tune = 128;
    std::uint8_t fixed_note = 0;
    Op2Voice v1 = sine_voice(), v2 = sine_voice();
};

inline constexpr std::size_t op2_size = 8 + 175 * 36 + 175 * 32;

// A complete OP2 file with every record set to `all`, then `overrides` applied.
inline Bytes op2_bank(const Op2Record& all,
                      const std::vector<std::pair<int, Op2Record>>& overrides = {}) {
    Bytes out(op2_size, 0);
    std::memcpy(out.data(), "#OPL_II#", 8);
    auto put = [&](int i, const Op2Record& r) {
        std::uint8_t* p = out.data() + 8 + 36 * i;
        p[0] = r.flags & 0xFF;
        p[1] = r.flags >> 8;
        p[2] = r.fine_tune;
        p[3] = r.fixed_note;
        r.v1.write(p + 4);
        r.v2.write(p + 20);
    };
    for (int i = 0; i < 175; ++i) put(i, all);
    for (const auto& [i, r] : overrides) put(i, r);
    for (int i = 0; i < 175; ++i) {
        const std::string name = "Instrument " + std::to_string(i);
        std::memcpy(out.data() + 8 + 175 * 36 + 32 * i, name.data(), name.size());
    }
    return out;
}

inline Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Takes a lump out of a WAD; empty when the WAD or the lump is missing or damaged.
inline Bytes wad_lump(const Bytes& wad, std::string_view name) {
    const wad::Lump lump = wad::find_lump(wad, name);
    return Bytes(lump.bytes.begin(), lump.bytes.end());
}

// A dense piece for benchmarks and seeds: 15 melodic channels playing two-note
// chords plus drums (31 notes for 18 voices), changing every eighth note, with
// controllers and bends moving all the time.
inline Bytes dense_song(int bars) {
    Track t;
    t.tempo(0, 400000);
    for (int ch = 0; ch < 16; ++ch) {
        if (ch != 9) t.program(0, ch, (ch * 8 + 1) % 128);
        t.cc(0, ch, 10, (ch * 37) % 128);
    }
    auto note = [](int i, int ch, int k) {
        return ch == 9 ? 35 + (i * 7 + ch) % 47 : 36 + (i * 5 + ch * 3) % 48 + 4 * k;
    };
    const int step = 48;  // eighth notes at 96 PPQN
    for (int i = 0; i < bars * 8; ++i) {
        for (int ch = 0; ch < 16; ++ch) {
            for (int k = 0; k < (ch == 9 ? 1 : 2); ++k)
                t.note_on(0, ch, note(i, ch, k), 60 + (i + ch) % 60);
        }
        t.bend(0, i % 16 == 9 ? 0 : i % 16, 8192 + ((i * 977) % 4096) - 2048);
        t.cc(0, (i + 3) % 16, 11, 80 + i % 40);
        bool first = true;
        for (int ch = 0; ch < 16; ++ch) {
            for (int k = 0; k < (ch == 9 ? 1 : 2); ++k) {
                t.note_off(first ? step : 0, ch, note(i, ch, k));
                first = false;
            }
        }
    }
    t.end(0);
    return smf(0, 96, {t});
}

}  // namespace fm_fixtures
