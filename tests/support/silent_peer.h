// Loopback listeners for tests: a listening socket on 127.0.0.1 (or another loopback
// address) with a port the system picks, and a peer that accepts connections and never
// sends or reads a byte (a server that hangs after the TCP handshake).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velmora/base/fd.h>

namespace velmora::testing {

// A close-on-exec socket listening on `address` (host order; 127.0.0.1 unless told); fd is
// empty when that failed.
struct LoopbackListener {
    Fd fd;
    std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog, in_addr_t address = INADDR_LOOPBACK);

// Reads from `fd` until an HTTP request's head is complete (or the peer stops sending) and
// returns what came, the head and whatever followed it at once.
std::string read_request_head(int fd);

class SilentPeer {
public:
    explicit SilentPeer(in_addr_t address = INADDR_LOOPBACK);
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::uint16_t port() const { return listener_.port; }
    // How many connections it has taken so far.
    std::size_t accepted() const;
    // Closes every connection taken so far; the peer goes on accepting.
    void release();

private:
    LoopbackListener listener_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Fd> held_;
};

}  // namespace velmora::testing
