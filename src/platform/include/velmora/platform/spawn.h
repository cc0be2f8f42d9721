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

// Waits until the started program `pid` ends and reaps it, so no zombie stays behind.
// Returns its exit status (0 to 255), or -1 when a signal ended it or it could not be
// waited for. Blocks: run it where waiting is allowed.
int wait_for_program(pid_t pid);

// Starts argv as spawn_program does and waits for it to end; its exit status as
// wait_for_program gives it, or the text of a failed start.
ErrorOr<int> run_program(const std::vector<std::string>& argv);

}  // namespace velmora::platform
