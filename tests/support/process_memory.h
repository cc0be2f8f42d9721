#pragma once
// The resident size of a process (VmRSS in /proc/PID/status), for memory bounds in tests and
// figures in benchmarks.
#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace velmora::testing {

// In bytes; 0 when it cannot be read. A pid of 0 is this process.
inline std::size_t resident_bytes(pid_t pid = 0) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace velmora::testing
