#include <velmora/base/utf8.h>

#include <gtest/gtest.h>

namespace velmora::utf8 {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ValidAcceptsWellFormedAndRejectsEveryIllFormedKind) {
    EXPECT_TRUE(valid(""));
    EXPECT_TRUE(valid("plain ascii"));
    EXPECT_TRUE(valid("\xC3\xBC" "bersicht \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(valid("\x80"));               // lone continuation
    EXPECT_FALSE(valid("\xC0\xAF"));           // overlong
    EXPECT_FALSE(valid("\xED\xA0\x80"));       // surrogate
    EXPECT_FALSE(valid("\xF4\x90\x80\x80"));   // above U+10FFFF
    EXPECT_FALSE(valid("\xE2\x82"));           // cut off at the end
    EXPECT_FALSE(valid("\xFF"));
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubsequenceOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC3\xBC", "\xC3\xBC"},
        {"a\xFF" "b", "a" + kReplacement + "b"},
        {"\xE2\x82" "x", kReplacement + "x"},          // broken 3-byte sequence: one U+FFFD
        {"\xE2\x82", kReplacement},                     // cut off at the end: one U+FFFD
        {"\x80\x80", kReplacement + kReplacement},      // two lone continuations
        {"\xF0\x80\x80", kReplacement + kReplacement + kReplacement},  // F0 80 is never a prefix
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {std::string("n\0x", 3), std::string("n\0x", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(valid(lossy(c.in)));
    }
}

TEST(Utf8, CutNeverSplitsACharacter) {
    const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
    EXPECT_EQ(cut(text, 100), text);
    EXPECT_EQ(cut(text, 0), "");
    EXPECT_EQ(cut(text, 1), "a");
    EXPECT_EQ(cut(text, 2), "a");
    EXPECT_EQ(cut(text, 3), "a\xC3\xBC");
    EXPECT_EQ(cut(text, 4), "a\xC3\xBC");
    EXPECT_EQ(cut(text, 5), "a\xC3\xBC");
    EXPECT_EQ(cut(text, 6), "a\xC3\xBC\xE2\x82\xAC");
    EXPECT_EQ(cut(text, 9), "a\xC3\xBC\xE2\x82\xAC");
    EXPECT_EQ(cut(text, 10), text);
    // Not UTF-8 at the cut: cut where asked rather than reach back further.
    EXPECT_EQ(cut(std::string("\x80\x80\x80\x80\x80", 5), 4).size(), 4u);
}

}  // namespace
}  // namespace velmora::utf8
