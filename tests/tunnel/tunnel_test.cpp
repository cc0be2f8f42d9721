// Local and remote tunnels through a real sshd: data paths, failure texts, stopping and
// the end of the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tunnel_fixture.h"

namespace velmora::tunnel::testing {
namespace {

using velmora::testing::SshdServer;

// Reads a socket until end of stream or error, keeping only the count of bytes read.
void drain(int fd, std::atomic<std::size_t>& count) {
    std::vector<char> buffer(1 << 16);
    while (true) {
        auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        // Added after each read, so another thread can watch the progress while the stream still
        // runs.
        count += static_cast<std::size_t>(n);
    }
}

// A server that streams to whoever connects until told to stop, read through a local tunnel
// by a reader thread that only counts.
class Stream {
public:
    // The handler pours until pouring_ is cleared or a send fails. If the tunnel or the connection
    // to it fails, fd_ stays -1 and no reader starts, so callers check flowing() first.
    Stream(TunnelHarness& t, std::uint64_t id)
        : source_([this](int fd) {
              const std::string block(16384, 'z');
              while (pouring_ && send_all(fd, block)) {
              }
          }) {
        auto tunnel = t.start(id, "local", 0, "127.0.0.1", source_.port());
        if (!tunnel) return;
        fd_ = connect_local(tunnel->port);
        if (fd_ >= 0) reader_ = std::thread([this] { drain(fd_, received_); });
    }
    // Clearing the flag ends the pouring loop, and the shutdown wakes a reader blocked in recv.
    // The descriptor is closed only after the join, since its number could otherwise be reused
    // while the reader still holds it.
    ~Stream() {
        pouring_ = false;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool flowing() const { return fd_ >= 0; }
    std::size_t received() const { return received_.load(); }

private:
    // Declared before source_ and so destroyed after it: the server's destructor joins handler
    // threads that still read this flag.
    std::atomic<bool> pouring_{true};
    TcpServer source_;
    int fd_ = -1;
    std::atomic<std::size_t> received_{0};
    std::thread reader_;
};

// One sshd serves the whole suite, while each test builds its own TunnelHarness. Tunnel ids
// therefore start at 1 again and the log records hold only that test's events.
class Tunnels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
        sshd_ = SshdServer::start().release();
        ASSERT_TRUE(sshd_) << SshdServer::last_error();
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    static SshdServer* sshd_;
};
SshdServer* Tunnels::sshd_ = nullptr;

TEST_F(Tunnels, LocalTunnelCarriesAnHttpGetByteForByteOnAChosenPort) {
    TunnelHarness t(*sshd_);
    // More than one 64 KiB read can hold, so the answer has to be put together from several
    // pieces.
    const std::string body = pattern(300'000, 7);
    TcpServer http(http_responder(body));
    auto id = t.connect(*sshd_);

    auto started = t.start(id, "local", 0, "127.0.0.1", http.port());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->tid, 1u);
    EXPECT_NE(started->port, 0);

    auto answer = round_trip(started->port, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(answer);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies.
    EXPECT_TRUE(*answer == http_response(body));

    auto ok = t.h.records("tunnel", "start_ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0]["conn"], id);
    EXPECT_EQ(ok[0]["data"],
              (nlohmann::json{{"kind", "local"}, {"port", started->port}, {"target_port", http.port()}, {"tid", 1}}));
}

TEST_F(Tunnels, BusyPortAndUnknownKindFailWithTheirTextsAndDrawNoId) {
    TunnelHarness t(*sshd_);
    auto id = t.connect(*sshd_);
    // Nothing connects through the tunnels of this test, so the target port 80 needs no server
    // behind it.
    auto first = t.start(id, "local", 0, "127.0.0.1", 80);
    ASSERT_TRUE(first);

    struct Case {
        std::string kind;
        std::uint16_t listen;
        std::string text;
    };
    // The first case asks for the port that the running tunnel holds, so the bind fails. The
    // second differs from a valid kind only in its capital letter, which shows that kinds are
    // matched by case.
    const std::vector<Case> cases = {
        {"local", first->port,
         "Lokaler Port " + std::to_string(first->port) + " nicht belegbar: Address already in use (os error 98)"},
        {"Local", 5, "Unbekannte Tunnel-Art."},
    };
    for (auto& c : cases) {
        auto r = t.start(id, c.kind, c.listen, "127.0.0.1", 80);
        ASSERT_FALSE(r) << c.kind;
        EXPECT_EQ(r.error().message, c.text);
    }
    auto errors = t.h.records("tunnel", "start_err");
    ASSERT_EQ(errors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(errors[i]["data"], (nlohmann::json{{"err", cases[i].text},
                                                     {"kind", cases[i].kind},
                                                     {"listen_port", cases[i].listen},
                                                     {"target_port", 80}}));
    // Id 2 directly after id 1 shows that the two failed starts used up no number.
    auto next = t.start(id, "local", 0, "127.0.0.1", 80);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tid, 2u);
    EXPECT_FALSE(t.start(99, "local", 0, "127.0.0.1", 80));
}

// echo stops only at end of stream, and round_trip returns only when the target has ended its
// side. The end must therefore travel through the tunnel while the other direction stays open; a
// relay that closed both ways at the first end would cut off the tail of the 2 MB.
TEST_F(Tunnels, HalfCloseReachesTheTargetAndItsAnswerStillArrives) {
    TunnelHarness t(*sshd_);
    TcpServer target(echo);
    auto id = t.connect(*sshd_);
    auto started = t.start(id, "local", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(started);
    const std::string data = pattern(2'000'000, 3);
    auto back = round_trip(started->port, data);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);
}

TEST_F(Tunnels, RemoteTunnelsReachTheirLocalTarget) {
    TunnelHarness t(*sshd_);
    TcpServer target(echo);
    auto id = t.connect(*sshd_);
    const std::uint16_t fixed = free_port();
    // 0 lets the server choose the port; the second round asks for a given one and must get
    // exactly that.
    for (std::uint16_t listen : {std::uint16_t{0}, fixed}) {
        auto started = t.start(id, "remote", listen, "127.0.0.1", target.port());
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_NE(started->port, 0);
        if (listen != 0) {
            EXPECT_EQ(started->port, listen);
        }
        const std::string data = pattern(1'000'000, listen);
        auto back = round_trip(started->port, data);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == data);
    }
    // The tunnel on the fixed port is still running, so the same session may not ask for it again.
    // This has a text of its own, different from the one for a refusal by the server.
    auto again = t.start(id, "remote", fixed, "127.0.0.1", target.port());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Entfernter Port " + std::to_string(fixed) +
                                         " nicht belegbar: wird in dieser Sitzung schon weitergeleitet.");
}

TEST_F(Tunnels, ServerChosenRemotePortIsRightWhileOtherTrafficFlows) {
    // A stream from the server keeps packets arriving while each port-0 answer comes, so
    // that answers share reads with channel data.
    TunnelHarness t(*sshd_);
    TcpServer target(echo);
    auto id = t.connect(*sshd_);
    Stream stream(t, id);
    ASSERT_TRUE(stream.flowing());
    // The tunnels are left running, so sixteen listeners pile up on one session. A port misread
    // from the answer would show as a refused connection or a wrong echo, and the failure message
    // names it.
    for (int i = 0; i < 16; ++i) {
        auto started = t.start(id, "remote", 0, "127.0.0.1", target.port());
        ASSERT_TRUE(started) << started.error().message;
        auto back = round_trip(started->port, "round " + std::to_string(i));
        EXPECT_EQ(back, std::optional<std::string>("round " + std::to_string(i))) << started->port;
    }
}

TEST_F(Tunnels, AConnectionKeepsAnsweringWhileAnotherStreams) {
    // One tunnelled connection streams from the server without pause; round trips through
    // another must still come back, each while the stream goes on.
    TunnelHarness t(*sshd_);
    TcpServer target(echo);
    auto id = t.connect(*sshd_);
    Stream stream(t, id);
    ASSERT_TRUE(stream.flowing());
    auto echoing = t.start(id, "local", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(echoing);
    const std::string data = pattern(100'000, 5);
    // Taken after the echo tunnel is up, so the final comparison proves that the stream moved on
    // during the ten round trips and not merely before them.
    const auto before = stream.received();
    for (int i = 0; i < 10; ++i) {
        auto back = round_trip(echoing->port, data);
        ASSERT_TRUE(back) << "round " << i;
        EXPECT_TRUE(*back == data) << "round " << i;
    }
    EXPECT_GT(stream.received(), before) << "the stream stopped";
}

TEST_F(Tunnels, RemoteTunnelToAnUnreachableTargetRefusesEachConnection) {
    TunnelHarness t(*sshd_);
    auto id = t.connect(*sshd_);
    // The start succeeds although nothing listens on the target port: the target matters only once
    // somebody connects.
    auto started = t.start(id, "remote", 0, "127.0.0.1", free_port());
    ASSERT_TRUE(started) << started.error().message;
    for (int i = 0; i < 3; ++i) {
        auto back = round_trip(started->port, "hello");
        // Depending on timing the client sees an error or an orderly end without data. Both count
        // as a refusal; only received bytes would be wrong.
        EXPECT_TRUE(!back || back->empty());
    }
    // The session goes on undisturbed.
    EXPECT_TRUE(ssh::testing::ping_wait(t.h, id));
}

TEST_F(Tunnels, StopFindsOnlyItsOwnConnectionsTunnelOnce) {
    TunnelHarness t(*sshd_);
    TcpServer target(echo);
    auto a = t.connect(*sshd_);
    auto b = t.connect(*sshd_);
    auto started = t.start(a, "local", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(started);

    // Tunnel ids are looked up within the given connection. Stopping a's tunnel through b reports
    // success but ends nothing, as the round trip after it shows.
    EXPECT_TRUE(t.stop(b, started->tid));
    EXPECT_EQ(round_trip(started->port, "still"), std::optional<std::string>("still"));

    EXPECT_TRUE(t.stop(a, started->tid));
    EXPECT_EQ(connect_local(started->port), -1);
    EXPECT_TRUE(t.stop(a, started->tid));
    // An unknown connection is an error, unlike an unknown tunnel on a known connection.
    auto gone = t.stop(4242, started->tid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Die Verbindung besteht nicht mehr.");

    // Three stops succeeded, but only the one that really ended a tunnel leaves a record.
    auto stops = t.h.records("tunnel", "stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["data"], (nlohmann::json{{"tid", started->tid}}));
    EXPECT_EQ(stops[0]["conn"], a);
}

TEST_F(Tunnels, StoppingARemoteTunnelWithdrawsTheServersListener) {
    TunnelHarness t(*sshd_);
    TcpServer target(echo);
    auto id = t.connect(*sshd_);
    auto started = t.start(id, "remote", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(started);
    ASSERT_TRUE(t.stop(id, started->tid));
    // Connecting straight after the stop means that stop may answer only once the server has given
    // up its listener.
    EXPECT_EQ(connect_local(started->port), -1);
}

TEST_F(Tunnels, DisconnectStopsEveryTunnelOfTheConnection) {
    TunnelHarness t(*sshd_);
    TcpServer target(echo);
    auto id = t.connect(*sshd_);
    auto local = t.start(id, "local", 0, "127.0.0.1", target.port());
    auto remote = t.start(id, "remote", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(local);
    ASSERT_TRUE(remote);
    ssh::testing::disconnect_wait(t.h, id);
    EXPECT_EQ(connect_local(local->port), -1);
    // The server closes its listener with the session; a connection made before it has
    // done so is closed unanswered.
    int fd = connect_local(remote->port);
    if (fd >= 0) {
        // value_or folds a reset into the same empty result as an orderly close; the test fails
        // only if data comes back.
        EXPECT_EQ(read_all(fd).value_or(""), "");
        ::close(fd);
    }
    // Stop records belong to explicit stops; tunnels that end with their connection write none.
    EXPECT_TRUE(t.h.records("tunnel", "stop").empty());
}

class ForwardingForbidden : public ::testing::Test {};

// The local listener belongs to the client side, so its start succeeds even here, and the server's
// ban shows only when a connection is tried. A remote tunnel needs the server to listen and fails
// at the start.
TEST_F(ForwardingForbidden, LocalConnectionsAreClosedAndRemoteStartsAreRefused) {
    auto sshd = SshdServer::start({.extra_config = {"AllowTcpForwarding no"}});
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    TunnelHarness t(*sshd);
    TcpServer target(echo);
    auto id = t.connect(*sshd);

    auto local = t.start(id, "local", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(local);
    for (int i = 0; i < 2; ++i) {  // the listener keeps accepting
        auto back = round_trip(local->port, "hello");
        EXPECT_TRUE(!back || back->empty());
    }
    const std::uint16_t fixed = free_port();
    // The fixed port is asked for twice on purpose. If the first refusal left it noted as
    // forwarded, the second attempt would report that the session already forwards it instead of
    // the server's rejection.
    for (std::uint16_t listen : {std::uint16_t{0}, fixed, fixed}) {
        auto remote = t.start(id, "remote", listen, "127.0.0.1", target.port());
        ASSERT_FALSE(remote);
        EXPECT_EQ(remote.error().message, "Entfernter Port " + std::to_string(listen) +
                                              " nicht belegbar: The request was rejected by the other party");
    }
    EXPECT_EQ(target.accepted(), 0);
}

}  // namespace
}  // namespace velmora::tunnel::testing
