#pragma once
// Standard Base64 (the alphabet with "+" and "/"), as key files, known-hosts lines and
// signature files write it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// With "=" padding to a multiple of four characters unless `pad` is false.
std::string base64_encode(std::span<const std::uint8_t> bytes, bool pad = true);

// The decoded bytes, or nothing when `text` is not Base64: a character outside the
// alphabet, data after padding, or a lone sixth of a byte at the end. ASCII white space
// (space, tab, CR, LF) is skipped wherever it stands, so wrapped and indented blocks
// decode; padding is optional.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace velmora
