#pragma once
// The JSON argument body of a command call, as both hosts read it.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::framework {

// Deepest nesting of arrays and objects a call body may have. The page's arguments nest a
// few levels; the limit keeps a hostile body from overflowing the stack in the recursive
// copy, comparison and printing of a JSON value.
inline constexpr std::size_t kMaxCallBodyDepth = 64;

// The body as a JSON value (an empty body is the empty object), or nothing when it is not
// valid JSON or nests deeper than kMaxCallBodyDepth.
std::optional<nlohmann::json> parse_call_body(std::string_view body);

}  // namespace velmora::framework
