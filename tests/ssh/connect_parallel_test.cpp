// Connects run on the runtime and never starve each other: servers that accept and then
// stay silent (tarpits) hold only their own connects, not the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "silent_peer.h"
#include "ssh_harness.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::SilentPeer;
using velmora::testing::SshdServer;

TEST(ParallelConnects, AGoodServerConnectsWhileSixteenSilentServersHoldTheirConnects) {
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    auto key = sshd->make_client_key("id_plain", "");
    Harness h;
    SilentPeer tarpit;

    constexpr int kSilent = 16;
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::expected<std::uint32_t, ConnectError>> silent_results;
    ConnectLimits long_limits;
    long_limits.handshake = std::chrono::seconds(120);  // only the release below ends them
    for (int i = 0; i < kSilent; ++i) {
        velmora::Host host = key_host(*sshd, key);
        host.port = tarpit.port();
        asio::co_spawn(asio::make_strand(test_runtime().io()),
                       ssh_connect(test_runtime(), h.ctx, request_for(host), long_limits),
                       [&](std::exception_ptr, std::expected<std::uint32_t, ConnectError> r) {
                           std::lock_guard lock(mutex);
                           silent_results.push_back(std::move(r));
                           ++finished;
                           cv.notify_all();
                       });
    }
    // Every silent connect is in its handshake before the good one starts.
    for (int i = 0; i < 900 && tarpit.accepted() < kSilent; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(tarpit.accepted(), static_cast<std::size_t>(kSilent));

    auto good = connect_trusting(h, request_for(key_host(*sshd, key)));
    ASSERT_TRUE(good) << good.error().to_json().dump();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(finished, 0) << "a silent server's connect ended before the good one finished";
    }

    // Closing the silent servers' connections ends their connects, each with a failure.
    tarpit.release();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 90s, [&] { return finished == kSilent; }));
    for (auto& r : silent_results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ConnectError::Kind::other);
        EXPECT_EQ(r.error().message.rfind("Verbindung zu 127.0.0.1 fehlgeschlagen", 0), 0u) << r.error().message;
    }
}

TEST(ParallelConnects, ASilentServerFailsWithTheTimeoutTextAtItsLimit) {
    Harness h;
    SilentPeer tarpit;
    velmora::Host host;
    host.name = "silent";
    host.address = "127.0.0.1";
    host.port = tarpit.port();
    host.user = "nobody";
    ConnectLimits limits;
    limits.handshake = std::chrono::milliseconds(800);
    auto r = ssh_connect(h.ctx, request_for(host), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "127.0.0.1 antwortet nicht (Zeitüberschreitung).");
    // The abandoned handshake is gone with its session: nothing is left registered.
    EXPECT_EQ(h.ctx.connections->size(), 0u);
}

}  // namespace
}  // namespace velmora::ssh::testing
