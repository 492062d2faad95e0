// Where the tests find the generated media and the generators (set by CMake), and
// file helpers shared by the media tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace media_test {

inline std::filesystem::path media_path(const std::string& name) {
    return std::filesystem::path(TAVREL_TEST_MEDIA_DIR) / name;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace media_test
