/*
 * Pulls the Vorbis comment strings out of an in-memory FLAC or Ogg file and reads a loop section
 * from them. read_vorbis_comments picks the container from the first four bytes. For FLAC it walks
 * the metadata blocks to the VORBIS_COMMENT block; for Ogg it reassembles the first stream's
 * second packet and checks its Vorbis or Opus magic. Both paths hand the list body to parse_list.
 * find_loop then scans the "KEY=value" strings and turns LOOPSTART with LOOPLENGTH or LOOPEND into
 * a frame range clamped to the file.
 */
#include "vorbis_comment.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace tavrel {

namespace {

// Little-endian 32-bit read; the top byte is widened first so that shifting it by 24 stays in
// unsigned range.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The comment list of a Vorbis comment header body (vendor string, count, then
// length-prefixed strings).
std::vector<std::string> parse_list(const std::uint8_t* p, std::size_t size) {
    std::vector<std::string> out;
    if (size < 4) return out;
    const std::size_t vendor = le32(p);
    // The vendor string must fit and still leave 4 bytes for the comment count; e.g. size 10 with
    // a vendor length of 3 fails, since 10 - 4 - 3 = 3.
    if (vendor > size - 4 || size - 4 - vendor < 4) return out;
    std::size_t at = 4 + vendor;
    // A count larger than the data holds does no harm: the loop ends once fewer than 4 bytes
    // remain, so it runs at most size/4 times.
    const std::uint32_t count = le32(p + at);
    at += 4;
    // Each comment takes at least its 4-byte length.
    for (std::uint32_t i = 0; i < count && size - at >= 4; ++i) {
        const std::size_t len = le32(p + at);
        at += 4;
        // A length running past the body ends the list, and the comments read before it are kept.
        if (len > size - at) break;
        out.emplace_back(reinterpret_cast<const char*>(p + at), len);
        at += len;
    }
    return out;
}

std::vector<std::string> flac_comments(const std::uint8_t* data, std::size_t size) {
    // The caller has already matched the four-byte magic, so size - at cannot wrap.
    std::size_t at = 4;  // past "fLaC"
    // Each block header is one byte (top bit marks the last block, low 7 bits give the type)
    // followed by a 24-bit big-endian length.
    while (size - at >= 4) {
        const bool last = data[at] & 0x80;
        const int type = data[at] & 0x7f;
        const std::size_t len =
            (std::size_t{data[at + 1]} << 16) | (data[at + 2] << 8) | data[at + 3];
        at += 4;
        if (len > size - at) break;
        // Type 4 is VORBIS_COMMENT, whose body is the list itself with no further prefix.
        if (type == 4) return parse_list(data + at, len);
        at += len;
        if (last) break;
    }
    return {};
}

// The second packet of the first logical stream, and whether that stream is Opus.
std::optional<std::vector<std::uint8_t>> ogg_second_packet(const std::uint8_t* data,
                                                           std::size_t size, bool& opus) {
    std::vector<std::uint8_t> packet;
    // Counts the completed packets of the chosen stream; bytes are collected only while it is 1,
    // i.e. for the second packet, which may span several pages.
    int packets = 0;
    bool have_serial = false;
    std::uint32_t serial = 0;
    std::size_t at = 0;
    // Pages are read back to back from offset 0, and any bytes that are not a page header end the
    // walk.
    while (size - at >= 27 && std::memcmp(data + at, "OggS", 4) == 0) {
        const std::size_t segments = data[at + 26];
        // Byte 26 is the segment count, and a lacing table of that many bytes follows the 27-byte
        // header.
        if (size - at - 27 < segments) break;
        const std::uint8_t* lacing = data + at + 27;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += lacing[i];
        const std::size_t body_at = at + 27 + segments;
        if (size - body_at < body) break;
        // The first page seen fixes the stream serial (bytes 14..17), and pages of other streams
        // are skipped.
        const std::uint32_t page_serial = le32(data + at + 14);
        if (!have_serial) {
            serial = page_serial;
            have_serial = true;
            // The first page's body starting with "OpusHead" marks the stream as Opus.
            opus = body >= 8 && std::memcmp(data + body_at, "OpusHead", 8) == 0;
        }
        if (page_serial == serial) {
            std::size_t off = body_at;
            for (std::size_t i = 0; i < segments; ++i) {
                if (packets == 1) packet.insert(packet.end(), data + off, data + off + lacing[i]);
                off += lacing[i];
                // A lacing value under 255 ends a packet, while 255 continues it; e.g. lacing 255,
                // 255, 10 makes one packet of 520 bytes.
                if (lacing[i] < 255 && ++packets == 2) return packet;
            }
        }
        at = body_at + body;
    }
    // Running out of pages before the second packet ends yields no packet.
    return std::nullopt;
}

// Decimal digits only, below 2^62.
std::optional<std::int64_t> parse_frames(std::string_view text) {
    // At most 18 digits: the largest value, just under 10^18, is below 2^62 ≈ 4.6·10^18, so
    // neither value * 10 here nor start + length later can overflow. Signs, spaces and empty
    // values are rejected.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Only `a` is folded: lowercase ASCII in `a` is raised and `b` is compared as given, so `b` must
// be upper case; "LoopStart" matches "LOOPSTART".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'a' && x <= 'z' ? x - 32 : x) == y;
           });
}

}  // namespace

std::vector<std::string> read_vorbis_comments(const std::uint8_t* data, std::size_t size,
                                              bool* opus) {
    bool is_opus = false;
    std::vector<std::string> out;
    if (!data) return out;
    if (size >= 4 && std::memcmp(data, "fLaC", 4) == 0) {
        out = flac_comments(data, size);
    } else if (size >= 4 && std::memcmp(data, "OggS", 4) == 0) {
        if (auto packet = ogg_second_packet(data, size, is_opus)) {
            const std::vector<std::uint8_t>& p = *packet;
            // The magic must match the stream's kind (7 bytes for Vorbis, 8 for Opus); an Opus
            // stream whose second packet starts "\x03vorbis" gives no comments.
            if (is_opus && p.size() >= 8 && std::memcmp(p.data(), "OpusTags", 8) == 0)
                out = parse_list(p.data() + 8, p.size() - 8);
            else if (!is_opus && p.size() >= 7 && std::memcmp(p.data(), "\x03vorbis", 7) == 0)
                out = parse_list(p.data() + 7, p.size() - 7);
        }
    }
    // The Opus flag is reported even when no comments were found, and stays false for FLAC.
    if (opus) *opus = is_opus;
    return out;
}

bool find_loop(const std::vector<std::string>& comments, std::int64_t frames, LoopSection& loop) {
    std::optional<std::int64_t> start, length, end;
    bool bad = false;
    for (const std::string& c : comments) {
        // Splits at the first '=', so a value may itself contain '='; strings without one are
        // ignored.
        const std::size_t eq = c.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view name(c.data(), eq);
        const std::string_view value(c.data() + eq + 1, c.size() - eq - 1);
        std::optional<std::int64_t>* slot = same_name(name, "LOOPSTART")    ? &start
                                            : same_name(name, "LOOPLENGTH") ? &length
                                            : same_name(name, "LOOPEND")    ? &end
                                                                            : nullptr;
        if (!slot) continue;
        *slot = parse_frames(value);
        // A later duplicate name overwrites the earlier value, but once any value of these three
        // names fails to parse, `bad` stays set and the loop is refused.
        if (!*slot) bad = true;
    }
    // When both are given, LOOPLENGTH is used; LOOPEND only serves when there is no length.
    if (bad || !start || (!length && !end) || frames <= 0) return false;
    std::int64_t stop = 0;
    if (length) {
        // parse_frames never yields a negative, so this rejects only a length of 0.
        if (*length <= 0) return false;
        stop = *start + *length;  // both below 2^62
    } else {
        stop = *end;
    }
    // Example: LOOPSTART=100, LOOPLENGTH=50 in a 120-frame file gives a stop of 150, clamped to
    // 120, so the loop is [100, 120).
    stop = std::min(stop, frames);
    // A start at or past the clamped end fails, e.g. start 120 in a 120-frame file.
    if (*start >= stop) return false;
    loop = {*start, stop};
    return true;
}

}  // namespace tavrel
