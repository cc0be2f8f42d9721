#pragma once
// Helpers of the SFTP tests: a child process on pipes (a real sftp-server or the scripted
// peer), and running a coroutine on the runtime to its end.
#include <sys/types.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <velmora/base/error.h>
#include <velmora/base/runtime.h>
#include <velmora/sftp/session.h>

namespace velmora::sftp::testing {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// The scripted peer program built next to the tests.
std::string peer_program();

// A child whose standard input and output are pipes to us; killed and reaped on release.
class PipeChild {
public:
    explicit PipeChild(const std::vector<std::string>& argv, const std::string& cwd = {});
    ~PipeChild();
    PipeChild(const PipeChild&) = delete;
    PipeChild& operator=(const PipeChild&) = delete;
    // Hands both pipe ends over (to a byte stream).
    int take_read_fd() { return std::exchange(from_child_, -1); }
    int take_write_fd() { return std::exchange(to_child_, -1); }
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// Runs a coroutine on the runtime and waits for it (a failure guard of 60 s).
template <typename T>
T run(Runtime& rt, asio::awaitable<T> body) {
    auto f = asio::co_spawn(rt.io(), std::move(body), asio::use_future);
    if (f.wait_for(std::chrono::seconds(90)) != std::future_status::ready) std::abort();
    return f.get();
}

// A client session started on `child`'s pipes.
SftpSessionPtr start_on(Runtime& rt, PipeChild& child, ClientSettings settings = {});

}  // namespace velmora::sftp::testing
