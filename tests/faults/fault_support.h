#pragma once
// Helpers of the fault tests: a connection to the real sshd through the test proxy, and
// the process's own open files and threads, to show that a failure leaks neither.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ssh_harness.h"
#include "tcp_proxy.h"

namespace velmora::ssh::testing {

// Open file descriptors and threads of this process.
std::size_t open_fds();
std::size_t thread_count();

// Waits until the process has no more threads and files open than `threads` and `fds`
// (a failure guard: a session thread ends shortly after its connection).
bool wait_resources_back(std::size_t threads, std::size_t fds,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The number after "<tag>=" in `text`.
std::optional<int> number_after(const std::string& text, const std::string& tag);

// The parent process of `pid`, from /proc.
int parent_of(int pid);

class ProxiedServer {
public:
    // sshd, a client key and a proxy in front of the server.
    bool start(const ConnectLimits& limits = {});
    // The host as the program sees it: the proxy's port.
    velmora::Host host() const;
    // Connects through the proxy (trusting the server key) and records the id.
    bool open(Harness& h, const ConnectLimits& limits = {});

    std::unique_ptr<velmora::testing::SshdServer> sshd;
    std::unique_ptr<velmora::testing::TcpProxy> proxy;
    std::filesystem::path key;
    std::shared_ptr<RecordingChannel> channel;
    std::uint32_t id = 0;
    std::string error;
};

}  // namespace velmora::ssh::testing
