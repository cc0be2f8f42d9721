#pragma once
// Starting another program with an argument vector (never through a shell).
#include <sys/types.h>

#include <string>
#include <vector>

#include "velmora/base/error.h"

namespace velmora::platform {

// Starts argv[0] (looked up on PATH) with argv and this process's environment, and returns
// its process id without waiting. The program starts with only standard input, output and
// error: every other descriptor is closed in the child before it runs, whatever its
// close-on-exec flag, so a program that outlives us (a browser the desktop starts) never
// holds a socket or file of ours. Signals start with default handling and nothing blocked.
// Fails with the system's text when the program cannot be started.
ErrorOr<pid_t> spawn_program(const std::vector<std::string>& argv);

}  // namespace velmora::platform
