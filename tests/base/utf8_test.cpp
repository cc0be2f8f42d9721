#include <velmora/base/utf8.h>

#include <gtest/gtest.h>

namespace velmora::utf8 {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ValidAcceptsWellFormedAndRejectsEveryIllFormedKind) {
    EXPECT_TRUE(valid(""));
    EXPECT_TRUE(valid("plain ascii"));
    EXPECT_TRUE(
        valid("\xC3\xBC"
              "bersicht \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(valid("\x80"));              // lone continuation
    EXPECT_FALSE(valid("\xC0\xAF"));          // overlong
    EXPECT_FALSE(valid("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(valid("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(valid("\xE2\x82"));          // cut off at the end
    EXPECT_FALSE(valid("\xFF"));
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubsequenceOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xC3\xBC", "\xC3\xBC"},
        {"a\xFF"
         "b",
         "a" + kReplacement + "b"},
        {"\xE2\x82"
         "x",
         kReplacement + "x"},                                          // broken 3-byte sequence: one U+FFFD
        {"\xE2\x82", kReplacement},                                    // cut off at the end: one U+FFFD
        {"\x80\x80", kReplacement + kReplacement},                     // two lone continuations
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

TEST(Utf8, DecodeGivesCodePointsAndReplacementsWithLossyLengths) {
    struct Case {
        std::string in;
        char32_t code_point;
        std::size_t length;
        bool valid;
    } cases[] = {
        {"a", U'a', 1, true},
        {"\xC3\xBC", 0xFC, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xE2\x82"
         "x",
         0xFFFD, 2, false},
        {"\xF0\x80\x80", 0xFFFD, 1, false},
        {"\xC9x", 0xFFFD, 1, false},  // a broken lead never yields its partial value
    };
    for (const auto& c : cases) {
        const auto d = decode(c.in, 0);
        EXPECT_EQ(d.code_point, c.code_point) << c.in;
        EXPECT_EQ(d.length, c.length) << c.in;
        EXPECT_EQ(d.valid, c.valid) << c.in;
        std::string back;
        if (d.valid) {
            append(back, d.code_point);
            EXPECT_EQ(back, c.in.substr(0, c.length));
        }
    }
}

TEST(Utf8, LossyEachByteReplacesEveryStrayByte) {
    EXPECT_EQ(lossy_each_byte("a\xC3\xBC"), "a\xC3\xBC");
    EXPECT_EQ(lossy_each_byte("\xE2\x82"
                              "x"),
              kReplacement + kReplacement + "x");
    EXPECT_EQ(lossy_each_byte("\xE2\x82"), kReplacement + kReplacement);
}

TEST(Utf8, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_space(" \t\xE3\x80\x80x y\n\xC2\xA0"), "x y");
    EXPECT_EQ(trim_space("\xE2\x80\xAF\xC2\x85"), "");
    EXPECT_EQ(trim_space(" \xFF "), "\xFF");  // ill-formed bytes are not space
    EXPECT_EQ(trim_space("\xC9\x20"), "\xC9");
    EXPECT_TRUE(is_space(0x2028));
    EXPECT_FALSE(is_space(0x200B));  // zero width space has no White_Space property
}

}  // namespace
}  // namespace velmora::utf8
