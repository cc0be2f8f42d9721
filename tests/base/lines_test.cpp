#include <velmora/base/lines.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Lines, SplitAtLineFeedsWithCrLfReadLikeLf) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\r\ntwo\r", {"one", "two"}},    // a CR LF file cut before its last LF
        {"a\n\nb\n\n", {"a", "", "b", ""}},  // empty lines are lines
        {"a\rb\n", {"a\rb"}},                // a CR inside a line stays
        {"a\r\r\n", {"a\r"}},                // only the CR at the line end goes
        {"\r\n\r\n", {"", ""}},
        {std::string("x\0y\nz", 5), {std::string_view("x\0y", 3), "z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace velmora
