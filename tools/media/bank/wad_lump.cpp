// wad_lump: copies one lump out of a WAD file, checking every length and offset.
//
//   wad_lump <file.wad> <LUMP> <out> [--magic TEXT] [--size BYTES]
//
// Used to take the GENMIDI instrument bank out of freedoom's WAD. --magic and
// --size make the build fail loudly if the lump is not what we expect, instead of
// shipping a wrong bank. The output is written to a temporary file and renamed, so
// an interrupted run never leaves a half-written bank behind.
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

#include "wad.h"

namespace {

constexpr const char* k_tool = "wad_lump";

[[noreturn]] void fail(const std::string& message) { wad::fail(k_tool, message); }

std::vector<unsigned char> read_file(const std::string& path) {
    return wad::read_file_or_fail(k_tool, path);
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
    const wad::Lump lump = wad::find_lump(wad, lump_name);
    if (!lump.error.empty()) fail(wad_path + ": " + lump.error);
    const std::uint64_t lump_size = lump.bytes.size();
    if (expected_size && lump_size != *expected_size)
        fail(lump_name + " is " + std::to_string(lump_size) + " bytes, expected " +
             std::to_string(*expected_size));
    if (magic && (lump_size < magic->size() ||
                  std::memcmp(lump.bytes.data(), magic->data(), magic->size()) != 0))
        fail(lump_name + " does not start with \"" + *magic + "\"");

    std::filesystem::path tmp_path = out_path;
    tmp_path += ".tmp";
    {
        std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(lump.bytes.data()),
                  static_cast<std::streamsize>(lump_size));
        out.close();
        if (!out) fail("cannot write " + tmp_path.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp_path, out_path, ec);
    if (ec) fail("cannot rename " + tmp_path.string() + " to " + out_path.string());
    return 0;
}
