#pragma once
// UTF-8 helpers for texts that come from the speech library.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::voice::detail {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The byte index of the first invalid sequence, or none for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

}  // namespace velmora::voice::detail
