#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte: the form in which this program
// writes every digest, token and pseudonym.
#include <cstdint>
#include <span>
#include <string>

namespace velmora {

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace velmora
