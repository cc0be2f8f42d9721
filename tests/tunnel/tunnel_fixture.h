/*
 * Turns the callback-style tunnel commands into blocking calls for tests. The constructor makes a
 * client key and gives the tunnel context the connections and log of the SSH harness, so tunnels
 * can use sessions opened by connect and their records can be read through h. Call connect first:
 * its id is what start and stop take.
 */
#pragma once
// Shared pieces of the tunnel tests: the SSH harness with a tunnel context and blocking
// forms of the two commands.
#include <future>

#include <gtest/gtest.h>

#include <velmora/tunnel/tunnel.h>

#include "ssh_harness.h"
#include "sshd_fixture.h"
#include "tcp_peers.h"

namespace velmora::tunnel::testing {

using namespace std::chrono_literals;
using ssh::testing::Harness;

struct TunnelHarness {
    explicit TunnelHarness(const velmora::testing::SshdServer& sshd) {
        key = sshd.make_client_key("tunnel", "");
        ctx.connections = h.ctx.connections;
        ctx.log = h.ctx.log;
        ctx.next_tunnel_id = std::make_shared<std::atomic<std::uint32_t>>(1);
    }

    std::uint32_t connect(const velmora::testing::SshdServer& sshd) {
        auto id = ssh::testing::connect_trusting(h, ssh::testing::request_for(ssh::testing::key_host(sshd, key)));
        EXPECT_TRUE(id.has_value()) << "kind " << static_cast<int>(id.error().kind) << ": " << id.error().message;
        // A failed connect marks the test as failed but lets it run on with id 0.
        return id ? *id : 0;
    }

    ErrorOr<TunnelStarted> start(std::uint32_t id, std::string kind, std::uint16_t listen, std::string host,
                                 std::uint16_t target) {
        // The callback refers to this local promise, which is sound because get() holds the frame
        // until the callback has delivered its result.
        std::promise<ErrorOr<TunnelStarted>> p;
        auto f = p.get_future();
        tunnel_start(ctx, TunnelRequest{id, std::move(kind), listen, std::move(host), target},
                     [&](ErrorOr<TunnelStarted> r) { p.set_value(std::move(r)); });
        return f.get();
    }

    ErrorOr<void> stop(std::uint32_t id, std::uint32_t tid) {
        std::promise<ErrorOr<void>> p;
        auto f = p.get_future();
        tunnel_stop(ctx, id, tid, [&](ErrorOr<void> r) { p.set_value(std::move(r)); });
        return f.get();
    }

    Harness h;
    std::filesystem::path key;
    TunnelContext ctx;
};

}  // namespace velmora::tunnel::testing
