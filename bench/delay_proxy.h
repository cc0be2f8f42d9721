#pragma once
// A slow line for benchmarks: a loopback TCP proxy in front of a server that hands every
// byte on a fixed delay after it arrived, in each direction (a one-way delay D, so a
// round trip takes 2 D more). Bandwidth is not limited.
#include <chrono>
#include <cstdint>
#include <memory>

namespace velmora::bench {

// The name of the proxy's threads (it runs inside the benchmark's own process).
inline constexpr const char* kDelayProxyThread = "delay-proxy";

class DelayProxy {
public:
    static std::unique_ptr<DelayProxy> start(std::uint16_t target_port, std::chrono::milliseconds one_way);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;
    std::uint16_t port() const;

private:
    DelayProxy() = default;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::bench
