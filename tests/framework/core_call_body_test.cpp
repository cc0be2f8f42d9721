// Reading a call's JSON body: ordinary bodies, malformed ones, and nesting beyond the limit
// (a body that would otherwise overflow the stack when the value is copied or printed).
#include <gtest/gtest.h>

#include <string>

#include "call_body.h"

using velmora::framework::kMaxCallBodyDepth;
using velmora::framework::parse_call_body;

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(CallBody, Table) {
    struct Case {
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {"", true},
        {R"({"id":"a","port":22,"tunnels":[{"name":"x"}]})", true},
        {"[1,2", false},
        {"{\"a\":1} x", false},
        {nested(kMaxCallBodyDepth), true},
        {nested(kMaxCallBodyDepth + 1), false},
        // Brackets inside strings are text, escaped quotes included.
        {R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[[["})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_call_body(c.body).has_value(), c.accepted) << c.body.substr(0, 80);
    }
    EXPECT_EQ(*parse_call_body(""), nlohmann::json::object());
}

TEST(CallBody, DeepNestingIsRefusedNotParsed) {
    // Deep enough to overflow the stack in a recursive copy of the value.
    std::string body = "{\"host\":" + nested(1'000'000) + "}";
    EXPECT_FALSE(parse_call_body(body).has_value());
    std::string objects = "{\"a\":" + std::string(100'000, '{');
    EXPECT_FALSE(parse_call_body(objects).has_value());
}
