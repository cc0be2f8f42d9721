#include <velmora/base/base64.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The test vectors of RFC 4648, section 10, both ways.
TEST(Base64, RfcVectorsRoundTrip) {
    struct Case {
        std::string plain, padded, unpadded;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(bytes(c.plain)), c.padded);
        EXPECT_EQ(base64_encode(bytes(c.plain), false), c.unpadded);
        EXPECT_EQ(base64_decode(c.padded), bytes(c.plain)) << c.padded;
        EXPECT_EQ(base64_decode(c.unpadded), bytes(c.plain)) << c.unpadded;
    }
}

TEST(Base64, EveryByteValueAndBothHighCharacters) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    const auto text = base64_encode(all);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(base64_decode(text), all);
}

TEST(Base64, WhiteSpaceIsSkippedAndMalformedTextRefused) {
    struct Case {
        std::string text;
        std::optional<std::string> plain;
    } cases[] = {
        {"  Zm9v\r\n YmFy\t", "foobar"},  // wrapped and indented
        {"Zm9v\nYg==\n", "foob"},
        {"Zm9vYg=\n=", "foob"},      // padding split by a line break
        {"Zm9v!mFy", std::nullopt},  // outside the alphabet
        {"Zm9v-_", std::nullopt},    // the URL-safe alphabet is another format
        {"Zg==Zm9v", std::nullopt},  // data after padding
        {"Z", std::nullopt},         // a lone sixth of a byte
        {"Zm9vY", std::nullopt},
        {std::string("Zm\0v", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = base64_decode(c.text);
        if (c.plain) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, bytes(*c.plain)) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

}  // namespace
}  // namespace velmora
