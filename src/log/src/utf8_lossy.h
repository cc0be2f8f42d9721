#pragma once
#include <string>
#include <string_view>

namespace velmora::log {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::log
