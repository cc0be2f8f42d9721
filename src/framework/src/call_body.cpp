#include "call_body.h"

#include <algorithm>

namespace velmora::framework {

namespace {

// The deepest nesting of brackets and braces outside strings. Only a bound for the parser
// that follows, which checks everything else.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::optional<nlohmann::json> parse_call_body(std::string_view body) {
    if (body.empty()) return nlohmann::json::object();
    if (nesting_depth(body) > kMaxCallBodyDepth) return std::nullopt;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

}  // namespace velmora::framework
