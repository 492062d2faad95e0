#include "brr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace spcgen {
namespace {

TEST(Brr, SquareWaveRoundTripsExactly) {
    std::vector<int> square(32, -7168);
    for (int i = 0; i < 16; ++i) square[i] = 7168;
    const auto brr = brr_encode(square, true);
    ASSERT_EQ(brr.size(), 2u * k_brr_block_bytes);
    EXPECT_EQ(brr[0], 0xB0);  // range 11, filter 0, no flags
    EXPECT_EQ(brr[9], 0xB3);  // END + LOOP
    EXPECT_EQ(brr_decode(brr), square);
}

TEST(Brr, EndFlagsAndPadding) {
    const std::vector<int> one_shot(40, 100);  // 2.5 blocks: padded to 3
    const auto brr = brr_encode(one_shot, false);
    ASSERT_EQ(brr.size(), 3u * k_brr_block_bytes);
    EXPECT_EQ(brr[0] & 0x0F, 0);
    EXPECT_EQ(brr[9] & 0x0F, 0);
    EXPECT_EQ(brr[18] & 0x0F, 0x01);  // END without LOOP: the voice stops
    const auto decoded = brr_decode(brr);
    ASSERT_EQ(decoded.size(), 48u);
    for (int i = 40; i < 48; ++i) EXPECT_EQ(decoded[i], 0);
}

// Each block is decoded within half a step of its range, and that range is the smallest that
// holds the block (a larger one would waste resolution).
TEST(Brr, SmoothSignalIsCodedWithTheFinestRange) {
    std::vector<int> x(256);
    for (size_t i = 0; i < x.size(); ++i) {  // a decaying sine spans many ranges
        const double t = static_cast<double>(i);
        x[i] = static_cast<int>(std::lround(14000 * std::exp(-t / 40.0) * std::sin(t * 0.3)));
    }
    ASSERT_GT(*std::max_element(x.begin(), x.end()), 8000);
    const auto brr = brr_encode(x, false);
    const auto y = brr_decode(brr);
    ASSERT_EQ(y.size(), x.size());
    for (size_t b = 0; b < x.size() / 16; ++b) {
        const int range = brr[b * k_brr_block_bytes] >> 4;
        ASSERT_GE(range, 1);
        ASSERT_LE(range, 12);
        const double step = std::ldexp(1.0, range - 1);
        bool finer_fits = true;
        for (int i = 0; i < 16; ++i) {
            const int v = x[b * 16 + i];
            EXPECT_LE(std::abs(y[b * 16 + i] - v), step / 2) << "block " << b << " i " << i;
            const long n = std::lround(v / (step / 2));
            if (n < -8 || n > 7) finer_fits = false;
        }
        if (range > 1) {
            EXPECT_FALSE(finer_fits) << "block " << b << " range " << range;
        }
    }
}

TEST(Brr, OutOfRangeInputIsClamped) {
    std::vector<int> x(16, 0);
    x[0] = 30000;
    x[1] = -30000;
    const auto y = brr_decode(brr_encode(x, false));
    EXPECT_EQ(y[0], k_brr_peak);
    EXPECT_EQ(y[1], -k_brr_peak);
}

// Guards the decoder the other tests rely on: high nibble first, filter 1 = s + p1*15/16.
TEST(Brr, DecoderFollowsHardwareFormula) {
    const std::vector<uint8_t> block = {0x45, 0x10, 0, 0, 0, 0, 0, 0, 0};  // r4, filter 1, END
    EXPECT_EQ(brr_decode(block),
              (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace spcgen
