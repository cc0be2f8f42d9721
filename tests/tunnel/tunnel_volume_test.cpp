// Many relays at once: 100 connections through one local tunnel move 1 GiB in total,
// byte for byte, and every descriptor they used is closed afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include "tunnel_fixture.h"

namespace velmora::tunnel::testing {
namespace {

using velmora::testing::SshdServer;

TEST(TunnelVolume, HundredConcurrentRelaysMoveOneGibibyteIntact) {
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    TunnelHarness t(*sshd);
    TcpServer target(echo);
    auto id = t.connect(*sshd);
    auto started = t.start(id, "local", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(started);

    constexpr int kClients = 100;
    constexpr std::size_t kEach = (std::size_t{1} << 30) / kClients / 2;  // each way
    const std::size_t fds_before = open_fds();
    std::atomic<int> intact{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::string data(kEach, '\0');
            unsigned x = static_cast<unsigned>(c) * 2654435761u + 7;
            for (auto& ch : data) {
                x = x * 1664525u + 1013904223u;
                ch = static_cast<char>(x >> 24);
            }
            int fd = connect_local(started->port);
            if (fd < 0) return;
            std::thread writer([&] {
                send_all(fd, data);
                ::shutdown(fd, SHUT_WR);
            });
            auto back = read_all(fd);
            writer.join();
            ::close(fd);
            if (back && *back == data) ++intact;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(intact.load(), kClients);

    // Relays end once both sides have ended; wait (guarded) until their sockets are gone.
    // The count may also end below the snapshot: the duplicate of the session socket that
    // lets a connect be interrupted is closed when the session thread takes up its loop,
    // which can be after the connect has answered. A leak shows as a count above it.
    for (int i = 0; i < 600 && open_fds() > fds_before; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_LE(open_fds(), fds_before);
}

}  // namespace
}  // namespace velmora::tunnel::testing
