/*
 * Rewrites the stream serial number of every Ogg page in place and recomputes each page checksum.
 * ogg_crc uses a compile-time table to process one byte per step, most significant bit first.
 * set_ogg_serial walks the pages from the start, checking each page's capture pattern and sizes.
 * It returns a message on the first bad page, leaving the pages before it already rewritten.
 */
#include "ogg_serial.h"

#include <array>
#include <cstring>

namespace tavrel::media {
namespace {

constexpr std::size_t k_page_header = 27;  // up to and including the segment count
constexpr std::size_t k_serial_at = 14;
constexpr std::size_t k_crc_at = 22;

// Each entry is the CRC remainder of one byte placed in the top eight bits, reduced through eight
// shifts by the polynomial.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}
constexpr auto k_crc_table = make_crc_table();

void put_u32le(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::uint32_t ogg_crc(const unsigned char* data, std::size_t size) {
    std::uint32_t crc = 0;
    // The byte is combined with the top eight bits of the running CRC, and the table supplies the
    // reduced result.
    for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ k_crc_table[(crc >> 24) ^ data[i]];
    return crc;
}

std::string set_ogg_serial(std::vector<unsigned char>& ogg, std::uint32_t serial) {
    if (ogg.empty()) return "no Ogg data";
    std::size_t pos = 0;
    while (pos < ogg.size()) {
        if (ogg.size() - pos < k_page_header) return "truncated Ogg page header";
        unsigned char* page = ogg.data() + pos;
        if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0) return "bad Ogg page signature";
        const std::size_t segments = page[26];
        // The subtraction cannot underflow, because at least the 27 header bytes are known to
        // remain.
        if (ogg.size() - pos - k_page_header < segments) return "truncated Ogg segment table";
        std::size_t body = 0;
        // Each lacing value gives the byte count of one segment, and together they make up the
        // page body.
        for (std::size_t i = 0; i < segments; ++i) body += page[k_page_header + i];
        const std::size_t page_size = k_page_header + segments + body;
        if (ogg.size() - pos < page_size) return "truncated Ogg page body";
        put_u32le(page + k_serial_at, serial);
        // The checksum covers the whole page with its checksum field set to zero, so the field is
        // cleared before it is computed.
        put_u32le(page + k_crc_at, 0);
        put_u32le(page + k_crc_at, ogg_crc(page, page_size));
        pos += page_size;
    }
    return {};
}

}  // namespace tavrel::media
