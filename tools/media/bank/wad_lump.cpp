// wad_lump: copies one lump out of a WAD file, checking every length and offset.
//
//   wad_lump <file.wad> <LUMP> <out> [--magic TEXT] [--size BYTES]
//
// Used to take the GENMIDI instrument bank out of freedoom's WAD. --magic and
// --size make the build fail loudly if the lump is not what we expect, instead of
// shipping a wrong bank. The output is written to a temporary file and renamed, so
// an interrupted run never leaves a half-written bank behind.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t k_header_size = 12;  // "IWAD"/"PWAD", lump count, directory offset
constexpr std::size_t k_entry_size = 16;   // offset, size, 8-byte name

std::uint32_t read_u32le(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "wad_lump: " << message << '\n';
    std::exit(1);
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) fail("cannot read " + path);
    return data;
}

// Lump names are up to 8 characters, NUL-padded; compared case-insensitively as
// the engines that read WADs do.
bool name_matches(const unsigned char* entry_name, std::string_view wanted) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: wad_lump <file.wad> <LUMP> <out> [--magic TEXT] [--size BYTES]");
    const std::string wad_path = argv[1];
    const std::string lump_name = argv[2];
    const std::filesystem::path out_path = argv[3];
    std::optional<std::string> magic;
    std::optional<std::uint64_t> expected_size;
    for (int i = 4; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--magic" && i + 1 < argc) {
            magic = argv[++i];
        } else if (arg == "--size" && i + 1 < argc) {
            expected_size = std::strtoull(argv[++i], nullptr, 10);
        } else {
            fail("unknown argument " + std::string(arg));
        }
    }

    const std::vector<unsigned char> wad = read_file(wad_path);
    if (wad.size() < k_header_size) fail(wad_path + ": too short for a WAD header");
    if (std::memcmp(wad.data(), "IWAD", 4) != 0 && std::memcmp(wad.data(), "PWAD", 4) != 0)
        fail(wad_path + ": not a WAD file (no IWAD/PWAD signature)");
    const std::uint64_t count = read_u32le(wad.data() + 4);
    const std::uint64_t dir_offset = read_u32le(wad.data() + 8);
    // 64-bit arithmetic: count * 16 cannot overflow, and the sum stays exact.
    if (dir_offset > wad.size() || count * k_entry_size > wad.size() - dir_offset)
        fail(wad_path + ": lump directory lies outside the file");

    const unsigned char* found = nullptr;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = wad.data() + dir_offset + i * k_entry_size;
        if (name_matches(entry + 8, lump_name)) {
            found = entry;
            break;  // the first lump of that name, as in the WAD
        }
    }
    if (!found) fail(wad_path + ": no lump named " + lump_name);
    const std::uint64_t lump_offset = read_u32le(found);
    const std::uint64_t lump_size = read_u32le(found + 4);
    if (lump_offset > wad.size() || lump_size > wad.size() - lump_offset)
        fail(wad_path + ": lump " + lump_name + " lies outside the file");
    if (expected_size && lump_size != *expected_size)
        fail(lump_name + " is " + std::to_string(lump_size) + " bytes, expected " +
             std::to_string(*expected_size));
    if (magic && (lump_size < magic->size() ||
                  std::memcmp(wad.data() + lump_offset, magic->data(), magic->size()) != 0))
        fail(lump_name + " does not start with \"" + *magic + "\"");

    std::filesystem::path tmp_path = out_path;
    tmp_path += ".tmp";
    {
        std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(wad.data() + lump_offset),
                  static_cast<std::streamsize>(lump_size));
        out.close();
        if (!out) fail("cannot write " + tmp_path.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp_path, out_path, ec);
    if (ec) fail("cannot rename " + tmp_path.string() + " to " + out_path.string());
    return 0;
}
