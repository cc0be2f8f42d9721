#pragma once
#include <cstdint>

#include "velmora/framework/context.h"

namespace velmora::framework {

// The program's mark as a square RGBA image of `size` pixels.
Icon draw_window_icon(std::uint32_t size);

}  // namespace velmora::framework
