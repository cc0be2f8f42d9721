#pragma once
// Unicode helpers for report texts.
#include <string>
#include <string_view>

namespace velmora::feedback::detail {

bool valid_utf8(std::string_view s);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);
// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

}  // namespace velmora::feedback::detail
