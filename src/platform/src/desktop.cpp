#include "velmora/platform/desktop.h"

#include <thread>

#include "velmora/platform/spawn.h"

namespace velmora::platform {

ErrorOr<void> open_with_desktop(const std::string& target) {
    auto pid = spawn_program({"xdg-open", target});
    if (!pid) return std::unexpected(pid.error());
    // xdg-open returns once it has handed the target over; reap it so no zombie stays.
    std::thread([pid = *pid] { (void)wait_for_program(pid); }).detach();
    return {};
}

}  // namespace velmora::platform
