// An HTTP peer on a loopback address that answers every request with one fixed refusal and
// remembers each request line: it stands in for a proxy, to show whether a request was sent
// through it (a proxied plain-http request names the whole URL, an https one is a CONNECT).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "silent_peer.h"

namespace velmora::testing {

class AnsweringPeer {
public:
    explicit AnsweringPeer(in_addr_t address = INADDR_LOOPBACK);
    ~AnsweringPeer();
    AnsweringPeer(const AnsweringPeer&) = delete;
    AnsweringPeer& operator=(const AnsweringPeer&) = delete;

    std::uint16_t port() const { return listener_.port; }
    // "http://<address>:PORT".
    std::string url() const;
    // The first line of every request seen so far, in order.
    std::vector<std::string> request_lines() const;

private:
    LoopbackListener listener_;
    std::string host_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace velmora::testing
