#include "velmora/platform/process.h"

#include <unistd.h>

namespace velmora::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

unsigned cpu_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : static_cast<unsigned>(n);
}

}  // namespace velmora::platform
