/*
 * Feeds hand-written terminal output to a ModeScanner chunk by chunk and checks which mode
 * switches each scan reports as set or reset, with one scanner kept through a test because its
 * remembered state decides what counts as a change.
 */
#include <gtest/gtest.h>

#include "mode_scan.h"

namespace velmora::ssh {
namespace {

// The span only borrows the string's storage: a temporary argument lives until the end of the full
// expression, so the view must not be kept past the scan call.
std::span<const std::byte> bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

using Names = std::vector<std::string>;

TEST(ModeScan, SeveralModesInOneSwitch) {
    ModeScanner scanner;
    auto c = scanner.scan(bytes("ab\x1b[?1;2004hcd"));
    EXPECT_EQ(c.set, (Names{"?1(AppCursor)", "?2004(BracketedPaste)"}));
    EXPECT_EQ(c.reset, Names{});
}

TEST(ModeScan, OnlyChangesAreReported) {
    ModeScanner scanner;
    EXPECT_EQ(scanner.scan(bytes("\x1b[?1049h..")).set, Names{"?1049(AltScreen)"});
    EXPECT_TRUE(scanner.scan(bytes("\x1b[?1049h..")).empty());
    EXPECT_EQ(scanner.scan(bytes("\x1b[?1049l..")).reset, Names{"?1049(AltScreen)"});
    EXPECT_TRUE(scanner.scan(bytes("\x1b[?1049l..")).empty());
    EXPECT_TRUE(scanner.scan(bytes("\x1b[?9999h..")).empty());
}

// The chunks join to a valid ?1049h, yet neither reports it and modes() stays 0: no partial
// sequence is carried over.
TEST(ModeScan, SwitchSplitOverTwoChunksIsNotSeen) {
    ModeScanner scanner;
    EXPECT_TRUE(scanner.scan(bytes("xx\x1b[?10")).empty());
    EXPECT_TRUE(scanner.scan(bytes("49h")).empty());
    EXPECT_EQ(scanner.modes(), 0u);
}

TEST(ModeScan, KittyKeyboardPushAndPop) {
    ModeScanner scanner;
    EXPECT_EQ(scanner.scan(bytes("\x1b[>1u...")).set, Names{"KittyKbd"});
    // A second push reports nothing and the single pop below already resets, so the state is on or
    // off, not a depth.
    EXPECT_TRUE(scanner.scan(bytes("\x1b[>1u...")).empty());
    EXPECT_EQ(scanner.scan(bytes("\x1b[<u...")).reset, Names{"KittyKbd"});
}

TEST(ModeScan, EscInTheLastThreeBytesIsNotExamined) {
    ModeScanner scanner;
    EXPECT_TRUE(scanner.scan(bytes("\x1b[?1")).empty());
    EXPECT_TRUE(scanner.scan(bytes("abc\x1b[?1h")).set.size() == 1);
}

TEST(ModeScan, ParametersFarFromTheEscAreNotRead) {
    ModeScanner scanner;
    // Forty zeros and a 1 still equal mode 1, so an empty result shows that distance, not the
    // value, stops the match.
    std::string far = "\x1b[?" + std::string(40, '0') + "1h";
    EXPECT_TRUE(scanner.scan(bytes(far + "..")).empty());
    std::string kitty_far = "\x1b[>" + std::string(20, '1') + "u";
    EXPECT_TRUE(scanner.scan(bytes(kitty_far + "..")).empty());
}

}  // namespace
}  // namespace velmora::ssh
