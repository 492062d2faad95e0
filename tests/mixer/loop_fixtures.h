// Vorbis comments put into the FLAC and Ogg files libsndfile writes (it writes only
// its own fixed tags), for the tests of loop tags.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixtures {

// Writes v as four bytes, lowest first, which is the byte order of Vorbis comment lengths:
// 0x01020304 gives 04 03 02 01.
inline void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A Vorbis comment list: vendor, count, "KEY=value" strings.
inline std::vector<std::uint8_t> comment_list(const std::vector<std::string>& comments) {
    std::vector<std::uint8_t> out;
    // The vendor length 4 matches the four vendor bytes that follow. For example, {"A=1"} gives 4,
    // "test", 1, 3, "A=1", which is 19 bytes.
    put_le32(out, 4);
    out.insert(out.end(), {'t', 'e', 's', 't'});
    put_le32(out, static_cast<std::uint32_t>(comments.size()));
    for (const std::string& c : comments) {
        put_le32(out, static_cast<std::uint32_t>(c.size()));
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// A FLAC file with its VORBIS_COMMENT block replaced by `comments` (put after
// STREAMINFO). Empty when the bytes are not the FLAC this expects.
inline std::vector<std::uint8_t> flac_with_comments(const std::vector<std::uint8_t>& flac,
                                                    const std::vector<std::string>& comments) {
    // At least the four marker bytes and one four-byte block header are needed.
    if (flac.size() < 8 || std::memcmp(flac.data(), "fLaC", 4) != 0) return {};
    std::vector<std::vector<std::uint8_t>> blocks;  // type byte, then body
    std::size_t at = 4;
    for (;;) {
        if (flac.size() - at < 4) return {};
        // A block header's top bit marks the last block and its low seven bits give the type. A
        // three-byte big-endian body length follows, so 84 00 00 2e is a last type-4 block of 46
        // bytes.
        const bool last = flac[at] & 0x80;
        const std::uint8_t type = flac[at] & 0x7f;
        const std::size_t len =
            (std::size_t{flac[at + 1]} << 16) | (flac[at + 2] << 8) | flac[at + 3];
        // A length that runs past the data gives an empty result instead of a read beyond the end.
        if (flac.size() - at - 4 < len) return {};
        // Any type-4 block already present is dropped, so the output holds only the one built
        // below.
        if (type != 4) {
            std::vector<std::uint8_t> b{type};
            b.insert(b.end(), flac.begin() + at + 4, flac.begin() + at + 4 + len);
            blocks.push_back(std::move(b));
        }
        // Past the last block, `at` points at the first audio frame, which is copied unchanged at
        // the end.
        at += 4 + len;
        if (last) break;
    }
    std::vector<std::uint8_t> vc{4};
    const std::vector<std::uint8_t> list = comment_list(comments);
    vc.insert(vc.end(), list.begin(), list.end());
    // The new block goes second, right after the block kept first, which in a FLAC stream is
    // STREAMINFO.
    blocks.insert(blocks.begin() + 1, vc);
    std::vector<std::uint8_t> out{'f', 'L', 'a', 'C'};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::size_t len = blocks[i].size() - 1;
        // The last-block flag is set again on the final entry, since dropping or adding a block
        // changes which block is last.
        out.push_back(
            static_cast<std::uint8_t>(blocks[i][0] | (i + 1 == blocks.size() ? 0x80 : 0)));
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), blocks[i].begin() + 1, blocks[i].end());
    }
    out.insert(out.end(), flac.begin() + at, flac.end());
    return out;
}

// This is the CRC-32 of Ogg pages: polynomial 0x04c11db7, start value 0, bits fed most significant
// first, and no final inversion.
inline std::uint32_t ogg_crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// An Ogg Vorbis or Opus file (one logical stream) with its comment header holding
// `comments`: the header pages after the first are laid out again, the pages after
// them renumbered. Empty when the bytes are not the Ogg this expects.
inline std::vector<std::uint8_t> ogg_with_comments(const std::vector<std::uint8_t>& ogg,
                                                   const std::vector<std::string>& comments) {
    struct Page {
        std::vector<std::uint8_t> header;  // 27 bytes
        std::vector<std::uint8_t> lacing;
        std::vector<std::uint8_t> body;
    };
    std::vector<Page> pages;
    for (std::size_t at = 0; at < ogg.size();) {
        // Each page is a 27-byte header whose byte 26 counts the lacing values, then the lacing,
        // then a body as long as their sum.
        if (ogg.size() - at < 27 || std::memcmp(ogg.data() + at, "OggS", 4) != 0) return {};
        Page p;
        p.header.assign(ogg.begin() + at, ogg.begin() + at + 27);
        const std::size_t n = ogg[at + 26];
        p.lacing.assign(ogg.begin() + at + 27, ogg.begin() + at + 27 + n);
        std::size_t body = 0;
        for (std::uint8_t l : p.lacing) body += l;
        p.body.assign(ogg.begin() + at + 27 + n, ogg.begin() + at + 27 + n + body);
        at += 27 + n + body;
        pages.push_back(std::move(p));
    }
    if (pages.size() < 2) return {};
    // Opus keeps its tags in one packet after OpusHead. Vorbis follows its identification header
    // with a comment packet and a setup packet.
    const bool opus =
        pages[0].body.size() >= 8 && std::memcmp(pages[0].body.data(), "OpusHead", 8) == 0;
    const std::size_t header_packets = opus ? 1 : 2;  // after the identification header
    // The header packets after the first, and the page where they end.
    std::vector<std::vector<std::uint8_t>> packets(1);
    std::size_t page = 1;
    // A lacing value below 255 ends a packet, so it opens a fresh entry. The loop stops once the
    // header packets are whole and the next entry is open, which leaves `page` at the first page
    // past them.
    for (; page < pages.size() && packets.size() <= header_packets; ++page) {
        std::size_t off = 0;
        for (std::uint8_t l : pages[page].lacing) {
            packets.back().insert(packets.back().end(), pages[page].body.begin() + off,
                                  pages[page].body.begin() + off + l);
            off += l;
            if (l < 255) packets.emplace_back();
        }
        if (off != pages[page].body.size()) return {};
    }
    packets.pop_back();
    // After the open trailing entry is dropped, the count must match exactly. A header page that
    // also carries audio packets gives extra entries and is refused, so the header packets must
    // end on a page boundary.
    if (packets.size() != header_packets || !packets.back().size()) return {};
    std::vector<std::uint8_t> comment;
    if (opus)
        comment.assign({'O', 'p', 'u', 's', 'T', 'a', 'g', 's'});
    else
        comment.assign({3, 'v', 'o', 'r', 'b', 'i', 's'});
    const std::vector<std::uint8_t> list = comment_list(comments);
    comment.insert(comment.end(), list.begin(), list.end());
    if (!opus) comment.push_back(1);  // framing bit
    // Only the comment packet is replaced; the Vorbis setup packet is kept as read.
    packets[0] = comment;
    // Each header packet on pages of its own.
    std::vector<Page> out{pages[0]};
    // The second page's header supplies the version and stream serial for every rebuilt page.
    const std::vector<std::uint8_t> model = pages[1].header;
    for (const auto& packet : packets) {
        std::size_t off = 0;
        bool first = true;
        for (;;) {
            Page p;
            p.header = model;
            // In byte 5, flag 1 marks a page that continues a packet from the page before it.
            p.header[5] = first ? 0 : 1;
            std::size_t left = packet.size() - off;
            bool ends = false;
            // A page holds at most 255 lacing values, and a longer packet spills onto further
            // pages. Any value below 255, zero included, ends the packet, so a 510-byte packet is
            // laced 255, 255, 0.
            while (p.lacing.size() < 255) {
                const std::size_t l = std::min<std::size_t>(left, 255);
                p.lacing.push_back(static_cast<std::uint8_t>(l));
                left -= l;
                if (l < 255) {
                    ends = true;
                    break;
                }
            }
            const std::size_t n = packet.size() - off - left;
            p.body.assign(packet.begin() + off, packet.begin() + off + n);
            off += n;
            // The granule position is 0 on a page where a header packet ends, and all ones on a
            // page where none ends.
            for (int i = 0; i < 8; ++i) p.header[6 + i] = ends ? 0 : 0xff;
            out.push_back(std::move(p));
            first = false;
            if (ends) break;
        }
    }
    // The audio pages follow as read; they are only renumbered and given new checksums below.
    out.insert(out.end(), pages.begin() + page, pages.end());
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < out.size(); ++i) {
        Page& p = out[i];
        // Page sequence numbers restart at 0 and run on through the audio pages, so resizing the
        // header pages leaves no gap or repeat.
        for (int b = 0; b < 4; ++b) p.header[18 + b] = static_cast<std::uint8_t>(i >> (8 * b));
        p.header[26] = static_cast<std::uint8_t>(p.lacing.size());
        // The checksum is computed with its own field zeroed and is then written into that field.
        std::memset(p.header.data() + 22, 0, 4);
        std::vector<std::uint8_t> whole = p.header;
        whole.insert(whole.end(), p.lacing.begin(), p.lacing.end());
        whole.insert(whole.end(), p.body.begin(), p.body.end());
        const std::uint32_t crc = ogg_crc(whole.data(), whole.size());
        for (int b = 0; b < 4; ++b) whole[22 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
        bytes.insert(bytes.end(), whole.begin(), whole.end());
    }
    return bytes;
}

}  // namespace fixtures
