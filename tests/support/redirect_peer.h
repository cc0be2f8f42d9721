// An HTTP server on 127.0.0.1 that answers every request with "302 Found" to one fixed
// address, for the tests of the rule that every redirect target must pass.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include <velmora/base/fd.h>

#include "silent_peer.h"

namespace velmora::testing {

class RedirectPeer {
public:
    explicit RedirectPeer(std::string location);
    ~RedirectPeer();
    RedirectPeer(const RedirectPeer&) = delete;
    RedirectPeer& operator=(const RedirectPeer&) = delete;

    std::uint16_t port() const { return listener_.port; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;

private:
    LoopbackListener listener_;
    std::string location_;
    std::thread thread_;
};

}  // namespace velmora::testing
