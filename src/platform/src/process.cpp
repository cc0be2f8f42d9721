#include "velmora/platform/process.h"

#include <unistd.h>

namespace velmora::platform {

unsigned cpu_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : static_cast<unsigned>(n);
}

}  // namespace velmora::platform
