// Finding a lump in a WAD file held in memory, with every length and offset checked.
// Used by the bank extractor and by the tests that read freedoom's bank.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wad {

// A whole file's bytes, for the build tools that read WADs and notices; empty when
// it cannot be opened or read.
inline std::optional<std::vector<unsigned char>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// How the bank tools fail: `tool: message` on stderr, and status 1.
[[noreturn]] inline void fail(const char* tool, const std::string& message) {
    std::cerr << tool << ": " << message << '\n';
    std::exit(1);
}

// A whole file's bytes, or the tool fails naming it.
inline std::vector<unsigned char> read_file_or_fail(const char* tool, const std::string& path) {
    std::optional<std::vector<unsigned char>> data = read_file(path);
    if (!data) fail(tool, "cannot read " + path);
    return std::move(*data);
}

// The lump's bytes (a view into `wad`), or an empty span with `error` set.
struct Lump {
    std::span<const unsigned char> bytes;
    std::string error;
};

inline std::uint32_t read_u32le(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Lump names are up to 8 characters, NUL-padded; compared case-insensitively as
// the engines that read WADs do.
inline bool name_matches(const unsigned char* entry_name, std::string_view wanted) {
    if (wanted.size() > 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        const char have = char(entry_name[i]);
        const char want = i < wanted.size() ? wanted[i] : '\0';
        if (std::toupper(static_cast<unsigned char>(have)) !=
            std::toupper(static_cast<unsigned char>(want)))
            return false;
        if (have == '\0') return true;
    }
    return true;
}

// The first lump called `name` ("IWAD"/"PWAD" header: lump count, directory offset;
// 16-byte directory entries: offset, size, name).
inline Lump find_lump(std::span<const unsigned char> wad, std::string_view name) {
    constexpr std::size_t header_size = 12;
    constexpr std::size_t entry_size = 16;
    if (wad.size() < header_size) return {{}, "too short for a WAD header"};
    if (std::memcmp(wad.data(), "IWAD", 4) != 0 && std::memcmp(wad.data(), "PWAD", 4) != 0)
        return {{}, "not a WAD file (no IWAD/PWAD signature)"};
    const std::uint64_t count = read_u32le(wad.data() + 4);
    const std::uint64_t dir_offset = read_u32le(wad.data() + 8);
    // 64-bit arithmetic: count * 16 cannot overflow, and the sum stays exact.
    if (dir_offset > wad.size() || count * entry_size > wad.size() - dir_offset)
        return {{}, "lump directory lies outside the file"};
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = wad.data() + dir_offset + i * entry_size;
        if (!name_matches(entry + 8, name)) continue;
        const std::uint64_t offset = read_u32le(entry);
        const std::uint64_t size = read_u32le(entry + 4);
        if (offset > wad.size() || size > wad.size() - offset)
            return {{}, "lump " + std::string(name) + " lies outside the file"};
        return {wad.subspan(offset, size), {}};
    }
    return {{}, "no lump named " + std::string(name)};
}

}  // namespace wad
