#pragma once
#include <cstdint>

namespace velmora::platform {

// This process's id.
std::uint32_t process_id();

// Logical processors online, at least 1.
unsigned cpu_count();

}  // namespace velmora::platform
