#pragma once
// Small text helpers of the SSH module.
#include <string>
#include <string_view>

namespace velmora::ssh {

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, each maximal invalid or cut-off sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space (White_Space property) at both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);
// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace velmora::ssh
