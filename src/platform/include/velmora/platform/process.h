#pragma once
#include <cstdint>

namespace velmora::platform {

// Logical processors online, at least 1.
unsigned cpu_count();

}  // namespace velmora::platform
