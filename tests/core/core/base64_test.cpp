// Base64 encoding and strict decoding.
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace base64 = tolvany::base64;

TEST(Base64, RoundTripsEveryLength) {
    std::string bytes;
    for (int n = 0; n < 300; ++n) {
        auto enc = base64::encode(bytes);
        EXPECT_EQ(enc.size() % 4, 0u);
        auto dec = base64::decode(enc);
        ASSERT_TRUE(dec.ok()) << n << ": " << dec.error();
        EXPECT_EQ(dec.value(), bytes);
        // 37 is odd, so the first 256 bytes take each value once.
        bytes += static_cast<char>((n * 37) & 0xFF);
    }
}

TEST(Base64, RefusesNonCanonicalInput) {
    for (const char* bad : {"YQ", "YQ=", "Y===", "=YQ=", "YQ==YQ==", "YR==", "YW Jj"}) {
        EXPECT_FALSE(base64::decode(bad).ok()) << bad;
    }
    // R stands for 010001; with == only its top two bits are data, so the low four must be zero.
    // 82 is its ASCII code.
    EXPECT_EQ(base64::decode("YR==").error(), "Invalid last symbol 82, offset 1.");
}
