// Local and remote tunnels through each kind of server (OpenSSH, Dropbear, asyncssh): bytes both
// ways through each, stopping, and a connection that ends while its tunnels run.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <velmora/tunnel/tunnel.h>

#include "ssh_peer.h"
#include "ssh_harness.h"
#include "tcp_peers.h"

namespace velmora::tunnel::testing {
namespace {

using velmora::testing::PeerKind;
using velmora::testing::SshPeer;

// Each test gets one logged-in connection, and its tunnels run over that connection by id.
class InteropTunnels : public ::testing::TestWithParam<PeerKind> {
protected:
    void SetUp() override {
        db = velmora::testing::start_peer(GetParam());
        ASSERT_TRUE(db) << velmora::testing::last_peer_error(GetParam());
        // Tunnels and logins must share these: tunnel_start looks up a connection the harness
        // opened, and h.records can then count the tunnel records.
        ctx.connections = h.ctx.connections;
        ctx.log = h.ctx.log;
        ctx.next_tunnel_id = std::make_shared<std::atomic<std::uint32_t>>(1);
        velmora::Host host;
        host.name = "peer";
        host.address = "127.0.0.1";
        host.port = db->port();
        host.user = db->user();
        host.key_path = db->make_client_key("id_tunnel", "").string();
        channel = std::make_shared<ssh::testing::RecordingChannel>();
        auto r = ssh::testing::connect_trusting(h, ssh::testing::request_for(host, channel));
        ASSERT_TRUE(r) << r.error().to_json().dump();
        id = *r;
    }

    // Turns the callback into a blocking call. The lambda refers to the local promise, which stays
    // valid because get() holds this function until the result is set. The callback must come
    // exactly once: without it the test hangs, and a second set_value would throw.
    ErrorOr<TunnelStarted> start(std::string kind, std::uint16_t listen, std::uint16_t target) {
        std::promise<ErrorOr<TunnelStarted>> p;
        auto f = p.get_future();
        tunnel_start(ctx, TunnelRequest{id, std::move(kind), listen, "127.0.0.1", target},
                     [&](ErrorOr<TunnelStarted> r) { p.set_value(std::move(r)); });
        return f.get();
    }

    ErrorOr<void> stop(std::uint32_t tid) {
        std::promise<ErrorOr<void>> p;
        auto f = p.get_future();
        tunnel_stop(ctx, id, tid, [&](ErrorOr<void> r) { p.set_value(std::move(r)); });
        return f.get();
    }

    // Declared first and so destroyed last, after the harness and the tunnel context that use the
    // server.
    std::unique_ptr<SshPeer> db;
    ssh::testing::Harness h;
    TunnelContext ctx;
    std::shared_ptr<ssh::testing::RecordingChannel> channel;
    std::uint32_t id = 0;
};

// Several connections through one tunnel at once, each echoed back byte for byte.
void expect_echoes(std::uint16_t port) {
    // 1 MiB of data. Connection i sends it from offset i * 1000, so the four streams differ in
    // content and length (1048576 bytes, then 1047576 and so on) and bytes delivered to the wrong
    // connection show up.
    const auto data = pattern(1 << 20, 3);
    // Declared after data on purpose: futures from std::async wait in their destructor, so an
    // early return from a failed ASSERT still lets the threads finish before data goes away.
    std::vector<std::future<std::optional<std::string>>> trips;
    for (unsigned i = 0; i < 4; ++i)
        trips.push_back(std::async(std::launch::async, [&, i] { return round_trip(port, data.substr(i * 1000)); }));
    for (unsigned i = 0; i < trips.size(); ++i) {
        auto back = trips[i].get();
        ASSERT_TRUE(back);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
        // each.
        EXPECT_TRUE(*back == data.substr(i * 1000)) << "echo " << i << " differs";
    }
}

TEST_P(InteropTunnels, LocalTunnelCarriesBytesBothWays) {
    TcpServer echo_server(echo);
    // Port 0 lets the system choose a free port; the result carries the real one.
    auto local = start("local", 0, echo_server.port());
    ASSERT_TRUE(local) << local.error().message;
    expect_echoes(local->port);
    ASSERT_TRUE(stop(local->tid));
    // After the stop nothing may listen on the port any more, so the connect has to fail with -1.
    EXPECT_EQ(connect_local(local->port), -1);
    EXPECT_EQ(h.records("tunnel", "stop").size(), 1u);
}

TEST_P(InteropTunnels, RemoteTunnelCarriesBytesBothWays) {
    TcpServer echo_server(echo);
    // The server listens on its loopback side, which is this machine's.
    const auto remote_port = free_port();
    // Here a definite port is requested, and the server must report that same port back.
    // Connections to it travel back through the SSH connection to the echo server on this side.
    auto remote = start("remote", remote_port, echo_server.port());
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_EQ(remote->port, remote_port);
    expect_echoes(remote->port);
    ASSERT_TRUE(stop(remote->tid));
    EXPECT_EQ(h.records("tunnel", "stop").size(), 1u);
}

TEST_P(InteropTunnels, DisconnectWithRunningTunnelsStopsThem) {
    TcpServer echo_server(echo);
    auto local = start("local", 0, echo_server.port());
    ASSERT_TRUE(local) << local.error().message;
    auto remote = start("remote", free_port(), echo_server.port());
    ASSERT_TRUE(remote) << remote.error().message;
    // A small round trip shows that the remote tunnel really carries data before the connection is
    // cut.
    ASSERT_TRUE(round_trip(remote->port, "ping"));

    // Neither tunnel is stopped first; the disconnect alone has to close the local listener, which
    // the last check confirms.
    ssh::testing::disconnect_wait(h, id);
    ASSERT_TRUE(channel->wait_closed());
    EXPECT_EQ(h.ctx.connections->size(), 0u);
    EXPECT_EQ(connect_local(local->port), -1);
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropTunnels,
                         ::testing::Values(PeerKind::openssh, PeerKind::dropbear, PeerKind::asyncssh),
                         [](const ::testing::TestParamInfo<PeerKind>& info) {
                             return velmora::testing::peer_name(info.param);
                         });

}  // namespace
}  // namespace velmora::tunnel::testing
