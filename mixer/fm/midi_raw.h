// What the MIDI-like readers (SMF, DMX MUS, XMI) share: events in ticks before
// they are timed, a bounded byte reader, and the timing of a read song in frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "midi_song.h"

namespace tavrel::fm::detail {

enum class Kind : std::uint8_t { channel, tempo, loop_start, loop_end };

struct RawEvent {
    std::uint64_t tick;
    std::uint32_t value;  // tempo in microseconds per quarter note
    Kind kind;
    std::uint8_t status, data1, data2;
};

// The texts a song is tagged with, and whether each was seen yet.
struct SongTexts {
    std::string title, copyright;
    bool title_taken = false, copyright_taken = false;
};

// A song's events in play order (by tick, then as read), its texts and its end.
struct RawSong {
    std::vector<RawEvent> events;
    SongTexts texts;
    std::uint64_t end_tick = 0;
    std::size_t skipped_events = 0;
};

// How ticks become frames.
struct Clock {
    // Frames per tick when fixed (SMPTE time, MUS, XMI); 0: PPQN, following tempo
    // events from 500000 us per quarter note.
    double fixed_frames_per_tick = 0;
    std::uint16_t division = 0;  // ticks per quarter note, with PPQN time
    // Controller 111 marks the loop start (the convention of some games' SMF files;
    // XMI gives 111 another meaning).
    bool cc111_loop = true;
};

// Times `raw` in frames at `rate`; empty, with `reason` set, when the song plays
// for no time or runs past the longest song taken.
std::optional<MidiSong> time_song(RawSong& raw, const Clock& clock, int rate, std::string& reason);

// Keeps the text of a meta event in `out` unless it already holds one.
void take_text(const std::uint8_t* p, std::size_t n, bool& taken, std::string& out);

// Reads bytes of a chunk, never past its end.
class ByteReader {
  public:
    ByteReader(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}

    bool at_end() const { return m_pos >= m_n; }
    std::size_t pos() const { return m_pos; }
    void set_pos(std::size_t pos) { m_pos = pos < m_n ? pos : m_n; }
    // True once a read failed for want of data (rather than for a bad value).
    bool ran_out() const { return m_ran_out; }

    bool byte(std::uint8_t& out) {
        if (m_pos >= m_n) return m_ran_out = true, false;
        out = m_p[m_pos++];
        return true;
    }
    bool peek(std::uint8_t& out) {
        if (m_pos >= m_n) return m_ran_out = true, false;
        out = m_p[m_pos];
        return true;
    }
    // Variable-length quantity: at most four bytes, seven bits each.
    bool vlq(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b;
            if (!byte(b)) return false;
            out = (out << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool skip(std::size_t len, const std::uint8_t** start = nullptr) {
        if (len > m_n - m_pos) return m_ran_out = true, false;
        if (start != nullptr) *start = m_p + m_pos;
        m_pos += len;
        return true;
    }

  private:
    const std::uint8_t* m_p;
    std::size_t m_n;
    std::size_t m_pos = 0;
    bool m_ran_out = false;
};

// A SysEx (F0, F7) or meta (FF) event, read after its status byte.
struct MetaEvent {
    bool is_meta = false;
    std::uint8_t type = 0;
    std::uint32_t len = 0;
    const std::uint8_t* body = nullptr;
};

// Reads the event after `status` (F0, F7 or FF); a SysEx's body is skipped. On
// failure `why` names what was wrong ("" when the chunk ends inside the event).
inline bool read_meta_or_sysex(ByteReader& r, std::uint8_t status, MetaEvent& out,
                               const char*& why) {
    why = "";
    out = MetaEvent{};
    out.is_meta = status == 0xFF;
    if (out.is_meta && !r.byte(out.type)) return false;
    if (!r.vlq(out.len)) {
        why = out.is_meta ? "a meta event length longer than four bytes"
                          : "a SysEx length longer than four bytes";
        return false;
    }
    return r.skip(out.len, &out.body);
}

// Keeps a title (03) or copyright (02) meta event's text in `texts`; `title` false
// where titles are not taken (the tracks of a file after its first).
inline void take_texts(const MetaEvent& e, SongTexts& texts, bool title = true) {
    if (!e.is_meta) return;
    if (e.type == 0x03 && title) take_text(e.body, e.len, texts.title_taken, texts.title);
    if (e.type == 0x02) take_text(e.body, e.len, texts.copyright_taken, texts.copyright);
}

// DMX MUS ("MUS" 0x1A).
bool is_mus_data(const std::uint8_t* data, std::size_t size);
std::optional<MidiSong> parse_mus(const std::uint8_t* data, std::size_t size, int rate,
                                  std::string& reason);

// XMI (IFF FORM XDIR / CAT XMID, or a lone FORM XMID).
bool is_xmi_data(const std::uint8_t* data, std::size_t size);
// Song `track` of the file, from 0.
std::optional<MidiSong> parse_xmi(const std::uint8_t* data, std::size_t size, int rate, int track,
                                  std::string& reason);

}  // namespace tavrel::fm::detail
