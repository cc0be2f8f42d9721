#pragma once
#include <string>

namespace velmora::platform {

// The system's message for an error number followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace velmora::platform
