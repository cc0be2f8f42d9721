#include "velmora/platform/desktop.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "velmora/platform/os_error.h"

extern char** environ;

namespace velmora::platform {

ErrorOr<void> open_with_desktop(const std::string& target) {
    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail(os_error_text(rc));
    // xdg-open returns once it has handed the target over; reap it so no zombie stays.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return {};
}

}  // namespace velmora::platform
