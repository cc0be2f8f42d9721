#include "velmora/platform/os_error.h"

#include <cstring>

namespace velmora::platform {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which need not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmora::platform
