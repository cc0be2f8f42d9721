#pragma once
#include <cstdint>

namespace velmora::keys::detail {

extern const std::uint32_t blowfish_initial_p[18];
extern const std::uint32_t blowfish_initial_s[4][256];

}  // namespace velmora::keys::detail
