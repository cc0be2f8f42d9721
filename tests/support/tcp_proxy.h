#pragma once
// A loopback TCP proxy for fault tests: listens on 127.0.0.1 (a free port) and relays
// every accepted connection to 127.0.0.1:<target>. On command it freezes the relaying
// (nothing moves either way, the sockets stay open), resumes it, or cuts every relayed
// connection (both sides closed with a reset). It can also cut a connection on its own
// at a chosen point of the SSH handshake, read from the client's cleartext packets.
//
//   auto proxy = TcpProxy::start(sshd->port());
//   host.port = proxy->port();
//   proxy->freeze();  proxy->resume();  proxy->cut();
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>

namespace velmora::testing {

// Where the proxy cuts a new connection by itself (client to server direction).
enum class CutPoint {
    never,
    // Before anything of the client reaches the server.
    on_connect,
    // After the client's version line, before its first binary packet.
    after_version,
    // After the client's key-exchange end (NEWKEYS), before its first encrypted byte:
    // the client is then starting to authenticate.
    after_newkeys,
};

// A TCP connection to 127.0.0.1:`port` (close-on-exec), or -1.
int connect_loopback(std::uint16_t port);

class TcpProxy {
public:
    static std::unique_ptr<TcpProxy> start(std::uint16_t target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    std::uint16_t port() const { return port_; }

    void freeze();
    void resume();
    // Closes both sides of every relayed connection now (with a reset).
    void cut();
    // Applies to connections accepted from now on: at `point` the connection is cut, or
    // with freeze_at it stops moving either way (its sockets stay open). One of the two
    // holds at a time; CutPoint::never ends both.
    void cut_at(CutPoint point);
    void freeze_at(CutPoint point);

    // Connections accepted so far, and those still relayed.
    std::size_t accepted() const;
    std::size_t open_connections() const;
    // Connections cut or frozen by a CutPoint so far.
    std::size_t auto_cuts() const;
    // Waits until `pred` holds for (accepted, open) or `limit` passes (a failure guard).
    bool wait_open(std::size_t open, std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    TcpProxy() = default;
    void run();
    void wake();

    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace velmora::testing
