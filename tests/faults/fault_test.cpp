// A connection whose line breaks, freezes or loses its server: the shell closes with a
// reason, nothing hangs, the connection leaves the table, and a failed connect leaves no
// file or thread behind. The real sshd sits behind the test's own proxy.
#include <gtest/gtest.h>

#include <regex>

#include <signal.h>

#include <atomic>
#include <thread>

#include "fault_support.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::CutPoint;

constexpr const char* kNoMessage = "Der Server hat die Leitung ohne Meldung geschlossen";
constexpr const char* kLineBroken = "Die Leitung ist abgerissen (";

bool line_reason(const nlohmann::json& why) {
    if (!why.is_string()) return false;
    auto text = why.get<std::string>();
    return text == kNoMessage || text.starts_with(kLineBroken);
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.error;
        // A call that fails before the network opens the event log, so the baseline
        // below holds the log's file.
        auto warm = server.host();
        warm.address = "bad address";
        ASSERT_FALSE(ssh_connect(h.ctx, request_for(warm)));
        threads = thread_count();
        fds = open_fds();
    }

    void TearDown() override {
        stop_acking = true;
        if (acker.joinable()) acker.join();
    }

    // Starts output that runs until the line ends, acknowledged as the page does it, and
    // waits until it flows.
    void stream_output() {
        acker = std::thread([this] {
            std::size_t acked = 0;
            while (!stop_acking) {
                const auto shown = server.channel->output_size();
                if (shown > acked) {
                    ssh_ack(*h.ctx.connections, server.id, shown - acked);
                    acked = shown;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_TRUE(write_wait(h, server.id, "stty -echo; while :; do echo flowing-output; done\n"));
        // Well past the first messages: the fault then hits a line in full flow.
        ASSERT_TRUE(server.channel->wait_for([](const std::string& out, auto&) { return out.size() > (1u << 20); }));
    }

    // The end every fault must come to: one closing message with a reason, the
    // connection out of the table, its commands answered as gone, nothing left open.
    // `proxy_fds`: sockets the proxy itself still holds (a frozen proxy keeps its two).
    void expect_gone(const std::function<bool(const nlohmann::json&)>& reason_ok, std::size_t proxy_fds = 0) {
        ASSERT_TRUE(server.channel->wait_closed());
        auto messages = server.channel->messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["closed"], true);
        EXPECT_TRUE(reason_ok(messages[0]["why"])) << messages[0].dump();
        auto closed = h.records("ssh", "closed");
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0]["data"]["ended_clean"], false);
        EXPECT_EQ(closed[0]["data"]["why"], messages[0]["why"]);
        EXPECT_EQ(h.ctx.connections->size(), 0u);
        for (auto r : {write_wait(h, server.id, "x"), resize_wait(h, server.id, 100, 30)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "Die Verbindung besteht nicht mehr.");
        }
        auto ping = ping_wait(h, server.id);
        ASSERT_FALSE(ping);
        EXPECT_EQ(ping.error().message, "Die Verbindung besteht nicht mehr.");
        const std::size_t extra_threads = acker.joinable() ? 1 : 0;
        EXPECT_TRUE(wait_resources_back(threads + extra_threads, fds + proxy_fds))
            << "threads " << thread_count() << "/" << threads << ", fds " << open_fds() << "/" << fds;
    }

    Harness h;
    ProxiedServer server;
    std::size_t threads = 0, fds = 0;
    std::atomic<bool> stop_acking{false};
    std::thread acker;
};

TEST_F(Faults, ServerKilledWhileStreaming) {
    ASSERT_TRUE(server.open(h)) << server.error;
    ASSERT_TRUE(write_wait(h, server.id, "echo serverpid=$PPID; echo pid-$((1+1))\n"));
    ASSERT_TRUE(server.channel->wait_output("pid-2"));
    auto session_pid = number_after(server.channel->output(), "serverpid");
    ASSERT_TRUE(session_pid);
    const int monitor_pid = parent_of(*session_pid);
    stream_output();
    // The whole server goes: the listener, the connection's monitor and its session.
    server.sshd->stop();
    if (monitor_pid > 1) ::kill(monitor_pid, SIGKILL);
    ::kill(*session_pid, SIGKILL);
    expect_gone(line_reason);
    EXPECT_TRUE(server.proxy->wait_open(0));
}

TEST_F(Faults, LineCutWhileStreaming) {
    ASSERT_TRUE(server.open(h)) << server.error;
    stream_output();
    server.proxy->cut();
    expect_gone(line_reason);
}

TEST_F(Faults, FrozenLineFailsThePingAndRecoversWhenItMovesAgain) {
    ASSERT_TRUE(server.open(h)) << server.error;
    ASSERT_TRUE(ping_wait(h, server.id));
    server.proxy->freeze();
    auto frozen = ping_wait(h, server.id);
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().message, "keine Antwort");
    // Well inside the keepalive limits the session survives the pause.
    server.proxy->resume();
    auto again = ping_wait(h, server.id);
    EXPECT_TRUE(again) << again.error().message;
    ASSERT_TRUE(write_wait(h, server.id, "echo after-$((20+1))\n"));
    EXPECT_TRUE(server.channel->wait_output("after-21"));
    EXPECT_EQ(h.ctx.connections->size(), 1u);
    disconnect_wait(h, server.id);
    ASSERT_TRUE(server.channel->wait_closed());
}

TEST_F(Faults, FrozenLineIsDroppedByTheKeepalive) {
    ConnectLimits limits;
    limits.keepalive = std::chrono::seconds(1);  // the interval, shortened from 15 s
    ASSERT_TRUE(server.open(h, limits)) << server.error;
    stream_output();
    server.proxy->freeze();
    expect_gone(
        [](const nlohmann::json& why) {
            return why.is_string() && std::regex_match(why.get<std::string>(),
                                                       std::regex("Der Server antwortet seit [0-9]+ s nicht mehr"));
        },
        2);
    // The program closed its side: once the proxy moves again it sees the end.
    server.proxy->resume();
    EXPECT_TRUE(server.proxy->wait_open(0));
}

struct CutCase {
    CutPoint point;
    const char* name;
    const char* message_prefix;
};

TEST_F(Faults, LineCutWhileConnectingLeavesNothingBehind) {
    // Learn the server key first, so the attempts below get as far as logging in.
    ASSERT_TRUE(server.open(h)) << server.error;
    disconnect_wait(h, server.id);
    ASSERT_TRUE(server.channel->wait_closed());
    ASSERT_TRUE(wait_resources_back(threads, fds));
    const CutCase cases[] = {
        {CutPoint::on_connect, "on connect", "Verbindung zu 127.0.0.1 fehlgeschlagen: "},
        {CutPoint::after_version, "after the version line", "Verbindung zu 127.0.0.1 fehlgeschlagen: "},
        {CutPoint::after_newkeys, "while logging in", "Anmeldung fehlgeschlagen: "},
    };
    std::size_t cuts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.proxy->cut_at(c.point);
        auto r = ssh_connect(h.ctx, request_for(server.host()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ConnectError::Kind::other);
        EXPECT_TRUE(r.error().message.starts_with(c.message_prefix)) << r.error().message;
        EXPECT_EQ(server.proxy->auto_cuts(), ++cuts);
        EXPECT_EQ(h.ctx.connections->size(), 0u);
        auto errors = h.records("ssh", "connect_err");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back()["data"]["kind"], "error");
        EXPECT_TRUE(wait_resources_back(threads, fds))
            << "threads " << thread_count() << "/" << threads << ", fds " << open_fds() << "/" << fds;
    }
    EXPECT_EQ(h.records("ssh", "connect_ok").size(), 1u);
    // The next connect through a healthy line works and gets the next id.
    server.proxy->cut_at(CutPoint::never);
    auto ok = ssh_connect(h.ctx, request_for(server.host()));
    ASSERT_TRUE(ok) << ok.error().to_json().dump();
    EXPECT_EQ(*ok, server.id + 1);
}

TEST_F(Faults, LineFrozenWhileConnectingEndsAtTheStageLimit) {
    ASSERT_TRUE(server.open(h)) << server.error;  // learns the server key
    disconnect_wait(h, server.id);
    ASSERT_TRUE(server.channel->wait_closed());
    ConnectLimits limits;  // shortened, so the test does not wait 15 s and 30 s
    limits.handshake = std::chrono::seconds(2);
    limits.auth = std::chrono::seconds(2);
    const std::pair<CutPoint, const char*> cases[] = {
        {CutPoint::on_connect, "before the version line"},
        {CutPoint::after_version, "during the key exchange"},
        {CutPoint::after_newkeys, "while logging in"},
    };
    std::size_t frozen = 0;
    for (const auto& [point, name] : cases) {
        SCOPED_TRACE(name);
        server.proxy->freeze_at(point);
        auto r = ssh_connect(h.ctx, request_for(server.host()), limits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_json().dump(),
                  R"({"kind":"other","message":"127.0.0.1 antwortet nicht (Zeitüberschreitung)."})");
        EXPECT_EQ(server.proxy->auto_cuts(), ++frozen);
        EXPECT_EQ(h.ctx.connections->size(), 0u);
        // The proxy still holds its two sockets of the frozen line; the program's are gone.
        server.proxy->resume();
        server.proxy->cut();
        EXPECT_TRUE(wait_resources_back(threads, fds))
            << "threads " << thread_count() << "/" << threads << ", fds " << open_fds() << "/" << fds;
    }
}

}  // namespace
}  // namespace velmora::ssh::testing
