#pragma once
// Cutting report texts by characters (checks and trimming: velmora/base/utf8.h).
#include <string>
#include <string_view>

namespace velmora::feedback::detail {

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

}  // namespace velmora::feedback::detail
