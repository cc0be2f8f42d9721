// An HTTP peer on 127.0.0.1 that answers every request with "200 OK" and a body that never
// ends (no length, bytes until the client goes away), optionally announcing a length that
// it then exceeds: a download must stop at its own bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "silent_peer.h"

namespace velmora::testing {

class EndlessPeer {
public:
    explicit EndlessPeer(std::optional<std::uint64_t> announced_length = std::nullopt);
    ~EndlessPeer();
    EndlessPeer(const EndlessPeer&) = delete;
    EndlessPeer& operator=(const EndlessPeer&) = delete;

    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;
    // Body bytes handed to the socket so far, over all connections.
    std::uint64_t sent() const { return sent_.load(); }

private:
    LoopbackListener listener_;
    std::optional<std::uint64_t> announced_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmora::testing
