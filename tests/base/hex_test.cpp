#include <velmora/base/hex.h>

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByteInOrder) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xf0}, "0ff0"},
        {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
        {{0xff, 0x00, 0x7f, 0x80}, "ff007f80"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_lower(c.bytes), c.text);
}

TEST(Hex, APrefixOfADigest) {
    const std::uint8_t digest[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01};
    EXPECT_EQ(hex_lower({digest, 4}), "ba7816bf");
}

}  // namespace
}  // namespace velmora
