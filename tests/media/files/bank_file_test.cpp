// Wolfinstein.zbnk: freedoom's GENMIDI lump, unchanged, with its licence beside it.
#include <gtest/gtest.h>

#include <string>

#include "md5.h"
#include "media_paths.h"

namespace media_test {
namespace {

// Checks md5_hex on its own first, so a mismatch in the bank digest below points at the file and
// not at the hash code.
TEST(Md5, KnownDigests) {
    // RFC 1321 test suite values, so that a wrong bank digest means a wrong bank.
    const auto digest = [](const std::string& s) {
        // Copies the string's characters into a byte vector, the same input form the bank test
        // passes to md5_hex.
        return md5_hex(std::vector<std::uint8_t>(s.begin(), s.end()));
    };
    // Empty input, so the digest comes from padding alone.
    EXPECT_EQ(digest(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Eighty characters, more than one 64-byte MD5 block, so the multi-block path is exercised.
    EXPECT_EQ(digest("12345678901234567890123456789012345678901234567890123456789012345678901234"
                     "567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(WolfinsteinBank, IsFreedoomsGenmidiLump) {
    const std::vector<std::uint8_t> bank = read_bytes(media_path("Wolfinstein.zbnk"));
    // ASSERT stops the test here, so a missing file (read as empty) never reaches the eight-byte
    // slice below.
    ASSERT_EQ(bank.size(), 11908u);
    EXPECT_EQ(std::string(bank.begin(), bank.begin() + 8), "#OPL_II#");
    EXPECT_EQ(md5_hex(bank), "3565a849264514d7e52e9cd078c3462c");
}

TEST(WolfinsteinBank, CarriesFreedomsLicenceNotice) {
    const std::vector<std::uint8_t> text = read_bytes(media_path("Wolfinstein.zbnk.LICENSE.txt"));
    const std::string notice(text.begin(), text.end());
    // Each find returns npos when the phrase is absent, which fails that check.
    EXPECT_NE(notice.find("Freedoom"), std::string::npos);
    EXPECT_NE(notice.find("Redistribution and use in source and binary forms"), std::string::npos);
    EXPECT_NE(notice.find("must reproduce the above copyright"), std::string::npos);
}

}  // namespace
}  // namespace media_test
