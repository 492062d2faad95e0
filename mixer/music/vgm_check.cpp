#include "vgm_check.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "util/error.h"

namespace tavrel {

bool gunzip(const std::uint8_t* data, std::size_t size, std::size_t max,
            std::vector<std::uint8_t>& out) {
    out.clear();
    z_stream zs{};
    // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
    if (inflateInit2(&zs, 16 + 15) != Z_OK) return set_error("Out of memory");
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(size, 0xFFFFFFFFu));
    int result = Z_OK;
    while (result == Z_OK) {
        constexpr std::size_t k_step = 256 << 10;
        const std::size_t have = out.size();
        if (have >= max) break;
        const std::size_t step = std::min(k_step, max - have);
        out.resize(have + step);
        zs.next_out = out.data() + have;
        zs.avail_out = static_cast<uInt>(step);
        result = inflate(&zs, Z_NO_FLUSH);
        out.resize(have + step - zs.avail_out);
    }
    inflateEnd(&zs);
    if (result == Z_STREAM_END) return true;
    out.clear();
    if (result == Z_OK)
        return set_error("Chip music: compressed VGM inflates beyond the size limit");
    return set_error("Chip music: damaged compressed VGM");
}

namespace {

constexpr std::size_t k_header = 0x40;

// Clocks libgme plays correctly at every output rate we offer (it asserts, or runs
// a frame of billions of clocks, outside them); real chips run at a few MHz.
constexpr std::uint32_t k_min_clock = 1000000;
constexpr std::uint32_t k_max_psg_clock = 8000000;
constexpr std::uint32_t k_max_fm_clock = 16000000;
// Bits 30 and 31 of a clock flag a second chip or a variant of it.
constexpr std::uint32_t k_clock_flags = 0xC0000000u;
constexpr std::uint32_t k_second_chip = 0x40000000u;

// Most commands a loop may handle per sample it waits: a loop is played over and
// over, so its density is work per output frame. Real music writes a PCM byte or a
// few registers per sample at most.
constexpr std::uint64_t k_max_loop_commands_per_sample = 64;

std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

std::string hex(std::uint64_t v) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string s;
    do {
        s.insert(s.begin(), k_digits[v & 15]);
        v >>= 4;
    } while (v);
    return "0x" + s;
}

// Length of the command `c` as libgme 0.6.3 steps over it (measured against the
// library: unknown commands take the lengths of their group), the data block's
// payload not counted.
std::size_t command_length(std::uint8_t c) {
    switch (c) {
        case 0x61:
            return 3;
        case 0x64:
            return 2;
        case 0x67:
            return 7;
    }
    switch (c >> 4) {
        case 0x3:
        case 0x4:
            return 2;
        case 0x5:
            return c == 0x50 ? 2 : 3;
        case 0xA:
        case 0xB:
            return 3;
        case 0xC:
        case 0xD:
            return 4;
        case 0xE:
        case 0xF:
            return 5;
    }
    return 1;
}

// Where libgme's PCM pointers are, as offsets into the data. Before the first data
// block the bank starts at the top of the commands, which libgme may take before or
// after applying the data offset: both are followed and both must stay inside.
struct Pcm {
    std::int64_t base[2];
    std::int64_t pos[2];
};

struct Walk {
    std::uint64_t waited = 0;  // samples
    std::uint64_t commands = 0;
    std::uint64_t reads = 0;  // PCM bytes read
    bool seeks = false;       // a PCM seek was met
    bool ended = false;       // stopped at an end command (which jumps to the loop)
    std::size_t missing = 0;  // argument bytes of a last command past the end
};

class Vetter {
  public:
    Vetter(std::vector<std::uint8_t>& v, bool ym2612, bool psg2)
        : m_v(v), m_ym2612(ym2612), m_psg2(psg2) {}

    // Follows the commands from `at` to an end command or the end of the data as
    // libgme plays them; false with the reason set on a PCM read outside the data.
    bool walk(std::size_t at, Pcm& pcm, Walk& w) {
        const std::size_t size = m_v.size();
        while (at < size) {
            const std::uint8_t c = m_v[at];
            if (c == 0x66) {
                w.ended = true;
                return true;
            }
            const std::size_t len = command_length(c);
            if (len > size - at) {
                w.missing = len - (size - at);
                return true;
            }
            ++w.commands;
            std::size_t next = at + len;
            if (c == 0x61) {
                w.waited += m_v[at + 1] | m_v[at + 2] << 8;
            } else if (c == 0x62) {
                w.waited += 735;
            } else if (c == 0x63) {
                w.waited += 882;
            } else if (c == 0x64) {
                w.waited += m_v[at + 1];
            } else if (c >= 0x70 && c <= 0x7F) {
                w.waited += (c & 15) + 1;
            } else if (c >= 0x80 && c <= 0x8F) {
                for (std::int64_t& p : pcm.pos) {
                    if (p < 0 || p >= static_cast<std::int64_t>(size))
                        return set_error("Chip music: VGM reads PCM data outside the file (at " +
                                         hex(at) + ")");
                    ++p;
                }
                ++w.reads;
                w.waited += c & 15;
            } else if (c == 0xE0) {
                const std::uint32_t offset = le32(m_v, at + 1);
                for (int i = 0; i < 2; ++i) pcm.pos[i] = pcm.base[i] + offset;
                w.seeks = true;
            } else if (c == 0x67) {
                if (m_v[at + 2] == 0x00)
                    pcm.base[0] = pcm.base[1] = static_cast<std::int64_t>(next);
                const std::uint32_t payload = le32(m_v, at + 3);
                if (payload >= size - next) return true;  // past the end: the stream ends
                next += payload;
            } else if (!m_ym2612 && (c == 0x53 || c == 0xA3 ||
                                     ((c == 0x52 || c == 0xA2) && m_v[at + 1] != 0x2A))) {
                // A write to a YM2612 that is not there (its DAC port excepted, which
                // libgme plays without the chip) becomes a wait of 0.
                m_v[at] = 0x61;
                m_v[at + 1] = 0;
                m_v[at + 2] = 0;
            } else if (!m_psg2 && (c == 0x30 || c == 0x3F)) {
                // The same for a second SN76489 the header does not flag: libgme
                // writes to one it never runs, and asserts once the writes span
                // two of its frames. 0x32 is a reserved command of the same length.
                m_v[at] = 0x32;
            }
            at = next;
        }
        return true;
    }

  private:
    std::vector<std::uint8_t>& m_v;
    const bool m_ym2612;  // the header gives the YM2612 a clock
    const bool m_psg2;    // the header flags a second SN76489
};

// False with the reason set when a clock (its flag bits aside, which libgme masks
// off) is out of range, or flagged without a frequency.
bool vet_clock(const std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t max,
               const char* chip) {
    const std::uint32_t raw = le32(v, at), clock = raw & ~k_clock_flags;
    if (raw != 0 && clock == 0)
        return set_error(std::string("Chip music: VGM flags its ") + chip + " without a clock");
    if (clock != 0 && (clock < k_min_clock || clock > max))
        return set_error(std::string("Chip music: VGM gives its ") + chip + " a clock of " +
                         std::to_string(clock) + " Hz, outside " + std::to_string(k_min_clock) +
                         " to " + std::to_string(max));
    return true;
}

// One pass of the checks over `v`; `missing` is set when the last command is cut off
// by the end of the data.
bool vet_once(std::vector<std::uint8_t>& v, std::size_t& missing) {
    missing = 0;
    const std::uint32_t version = le32(v, 0x08);
    if (!vet_clock(v, 0x0C, k_max_psg_clock, "SN76489") ||
        !vet_clock(v, 0x10, k_max_fm_clock, "YM2413") ||
        !vet_clock(v, 0x2C, k_max_fm_clock, "YM2612"))
        return false;

    std::size_t start = k_header;
    if (version >= 0x150 && le32(v, 0x34) != 0)
        start = static_cast<std::size_t>(
            std::min<std::uint64_t>(0x34 + static_cast<std::uint64_t>(le32(v, 0x34)), v.size()));

    // Files before 1.10 share one FM clock (the YM2413's field), which libgme gives
    // to the YM2612 when a YM2612 write comes before any YM2413 or YM2151 write, and
    // otherwise takes from it (whatever the YM2612's own field says). It decides by a
    // walk of its own, so the decision made here is written into the header, where
    // libgme takes it as it is.
    bool ym2612 = le32(v, 0x2C) != 0;
    if (version < 0x110 && le32(v, 0x10) != 0) {
        ym2612 = false;
        for (std::size_t at = k_header; at < v.size() && v[at] != 0x66;) {
            const std::uint8_t c = v[at];
            if (c == 0x51 || c == 0x54) break;
            if (c == 0x52 || c == 0x53) {
                ym2612 = true;
                break;
            }
            std::size_t len = command_length(c);
            if (c == 0x67 && len <= v.size() - at) len += le32(v, at + 3);
            if (len > v.size() - at) break;
            at += len;
        }
        if (ym2612) {
            std::copy_n(v.begin() + 0x10, 4, v.begin() + 0x2C);
            std::fill_n(v.begin() + 0x10, 4, 0);
        } else {
            std::fill_n(v.begin() + 0x2C, 4, 0);
        }
    }

    const std::uint32_t psg_clock = le32(v, 0x0C);
    const bool psg2 = (psg_clock & k_second_chip) && (psg_clock & ~k_clock_flags) != 0;
    Vetter vetter(v, ym2612, psg2);
    Pcm pcm{{static_cast<std::int64_t>(k_header), static_cast<std::int64_t>(start)},
            {static_cast<std::int64_t>(k_header), static_cast<std::int64_t>(start)}};
    Walk intro;
    if (!vetter.walk(start, pcm, intro)) return false;
    missing = intro.missing;
    const std::uint32_t loop_offset = le32(v, 0x1C);
    const std::uint64_t loop = 0x1C + static_cast<std::uint64_t>(loop_offset);
    if (!intro.ended || loop_offset == 0 || loop >= v.size()) return true;

    // The loop, played over and over from here on. Its second round starts where
    // the first left the PCM pointers, as every later round does when the loop seeks.
    Walk first;
    if (!vetter.walk(static_cast<std::size_t>(loop), pcm, first)) return false;
    missing = std::max(missing, first.missing);
    if (!first.ended) return true;
    if (first.waited == 0)
        return set_error("Chip music: VGM loops without ever waiting (at " + hex(loop) + ")");
    if (first.commands > first.waited * k_max_loop_commands_per_sample)
        return set_error("Chip music: VGM loop has " + std::to_string(first.commands) +
                         " commands in " + std::to_string(first.waited) + " samples");
    if (first.reads > 0 && !first.seeks)
        return set_error("Chip music: VGM loop reads PCM data further on every round");
    Walk second;
    return vetter.walk(static_cast<std::size_t>(loop), pcm, second);
}

}  // namespace

bool vet_vgm(std::vector<std::uint8_t>& v) {
    if (v.size() <= k_header || v[0] != 'V' || v[1] != 'g' || v[2] != 'm' || v[3] != ' ')
        return set_error("Chip music: not a VGM (too short or no 'Vgm ' tag)");
    std::size_t missing = 0;
    if (!vet_once(v, missing)) return false;
    if (missing == 0) return true;
    // The last command's missing bytes as zeros (libgme would read past its copy),
    // and the checks again on what libgme will see.
    v.resize(v.size() + missing, 0);
    return vet_once(v, missing);
}

}  // namespace tavrel
