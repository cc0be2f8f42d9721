#pragma once
// How the reader words a found value in its mismatch messages ("integer `5`", "string \"x\"",
// "floating point `1.5`", "sequence", "map", ...).
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::store::detail {

std::string describe_float(double value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_bool(bool value);
std::string describe_string(std::string_view text);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace velmora::store::detail
