// The shell of a live connection: output, ordered keystrokes, window size, flow control,
// ping, and the ways a shell ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "output_flow.h"

#include "ssh_harness.h"
#include "scratch_dir.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::SshdServer;

class Shell : public ::testing::Test {
protected:
    void SetUp() override { open({}); }

    void open(const ConnectLimits& limits) {
        sshd = SshdServer::start();
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        auto key = sshd->make_client_key("id_plain", "");
        channel = std::make_shared<RecordingChannel>();
        auto req = request_for(key_host(*sshd, key), channel);
        req.tab_key = 3;
        auto r = connect_trusting(h, req, limits);
        ASSERT_TRUE(r) << r.error().to_json().dump();
        id = *r;
    }

    // Runs a command line in the shell and waits for a marker printed after it.
    bool run(const std::string& line, const std::string& marker) {
        auto w = write_wait(h, id, line + "; echo " + marker + "-$((1+1))\n");
        if (!w) return false;
        return channel->wait_output(marker + "-2");
    }

    std::unique_ptr<SshdServer> sshd;
    Harness h;
    std::shared_ptr<RecordingChannel> channel;
    std::uint32_t id = 0;
};

TEST_F(Shell, OutputOfACommandArrives) {
    ASSERT_TRUE(write_wait(h, id, "echo velmora-$((6*7))\n"));
    EXPECT_TRUE(channel->wait_output("velmora-42"));
    EXPECT_TRUE(write_wait(h, id, ""));  // empty data sends nothing and answers
}

TEST_F(Shell, RapidWritesKeepTheirOrder) {
    auto file = h.data_dir / "typed.txt";
    ASSERT_TRUE(write_wait(h, id, "stty -echo; cat > " + file.string() + "\n"));
    std::this_thread::sleep_for(200ms);  // let cat start before the lines arrive (not a check)
    // 1,000 writes handed over back to back from several calls in flight at once.
    std::atomic<int> answered{0};
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        std::string line = "line-" + std::to_string(i) + "\n";
        expected += line;
        ssh_write(*h.ctx.connections, id, line, [&](ErrorOr<void> r) {
            EXPECT_TRUE(r);
            ++answered;
        });
    }
    ASSERT_TRUE(write_wait(h, id, "\x04"));
    EXPECT_EQ(answered.load(), 1000);
    ASSERT_TRUE(run("sync", "written"));
    EXPECT_EQ(velmora::testing::read_file(file), expected);
}

TEST_F(Shell, ResizeChangesTheTerminalSize) {
    ASSERT_TRUE(resize_wait(h, id, 132, 43));
    ASSERT_TRUE(run("stty size", "sized"));
    EXPECT_NE(channel->output().find("43 132"), std::string::npos) << channel->output();
}

TEST_F(Shell, PingIsAnswered) {
    auto ms = ping_wait(h, id);
    EXPECT_TRUE(ms) << ms.error().message;
    auto gone = ping_wait(h, 999);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Die Verbindung besteht nicht mehr.");
}

// The liveness probe goes out while the socket is full of output, so its answer queues up
// behind that output: every ping is still answered, and the stream arrives whole.
TEST_F(Shell, PingsAreAnsweredWhileOutputStreams) {
    std::atomic<bool> stop{false};
    std::thread acker([&] {
        std::size_t acked = 0;
        while (!stop) {
            const auto size = channel->output_size();
            if (size > acked) ssh_ack(*h.ctx.connections, id, size - acked);
            acked = size;
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(write_wait(h, id, "stty -echo; yes velmora-stream | head -c 20000000; echo streamed-$((2+3))\n"));
    ASSERT_TRUE(channel->wait_for([](const std::string& out, auto&) { return out.size() > (1u << 20); }));
    for (int i = 0; i < 5; ++i) {
        auto ms = ping_wait(h, id);
        EXPECT_TRUE(ms) << ms.error().message;
    }
    EXPECT_TRUE(channel->wait_output("streamed-5", 180s));
    stop = true;
    acker.join();
    EXPECT_TRUE(run("echo after-stream", "calm"));
}

TEST_F(Shell, ModeSwitchesAreLogged) {
    ASSERT_TRUE(run("printf '\\033[?1;2004h'", "modes"));
    // The shell's line editor switches bracketed paste itself around each prompt, so
    // look for the record of the application-cursor switch printed here.
    std::optional<nlohmann::json> record;
    for (auto& r : h.records("term", "server_modes")) {
        EXPECT_EQ(r["conn"], id);
        EXPECT_EQ(r["tab"], 3);
        EXPECT_TRUE(r["data"].contains("set") && r["data"].contains("reset"));
        for (auto& name : r["data"]["set"])
            if (name == "?1(AppCursor)") record = r;
    }
    ASSERT_TRUE(record);
}

TEST_F(Shell, OutputPausesWithoutAcknowledgementAndResumesWithIt) {
    constexpr std::size_t kTotal = 8 << 20;
    auto file = h.data_dir / "big.txt";
    {
        std::ofstream out(file);
        std::string line(1023, 'a');
        line += '\n';
        for (std::size_t i = 0; i < kTotal / line.size(); ++i) out << line;
    }
    ASSERT_TRUE(write_wait(h, id, "stty -echo -onlcr; cat " + file.string() + "; echo done-$((2+2))\n"));
    // No acknowledgement: forwarding passes the window and then nearly stops.
    ASSERT_TRUE(channel->wait_for([](const std::string& out, auto&) { return out.size() > OutputFlow::kWindow; }));
    std::this_thread::sleep_for(500ms);
    const auto paused = channel->output_size();
    EXPECT_LT(paused, OutputFlow::kWindow + (1u << 20)) << "output ran on without acknowledgement";
    EXPECT_EQ(channel->output().find("done-4"), std::string::npos);

    // Acknowledging as the page does (every 262,144 processed bytes) lets it all through.
    ssh_ack(*h.ctx.connections, id, paused);  // what was shown before counts as processed
    std::atomic<bool> stop{false};
    std::thread acker([&] {
        std::size_t acked = paused;
        while (!stop) {
            auto size = channel->output_size();
            while (size - acked >= 262'144) {
                ssh_ack(*h.ctx.connections, id, 262'144);
                acked += 262'144;
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    EXPECT_TRUE(channel->wait_output("done-4", 180s));
    stop = true;
    acker.join();
    EXPECT_GE(channel->output_size(), kTotal);
}

std::optional<int> number_after(const std::string& text, const std::string& tag) {
    std::smatch m;
    std::regex re(tag + "=([0-9]+)");
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return std::stoi(m[1]);
}

TEST_F(Shell, KilledShellClosesTheConnectionWithTheReason) {
    ASSERT_TRUE(run("echo shellpid=$$", "pid"));
    auto pid = number_after(channel->output(), "shellpid");
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(channel->wait_closed());
    auto closing = channel->messages();
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].dump(), R"({"closed":true,"why":"Die Sitzung auf dem Server wurde beendet"})");
    auto closed = h.records("ssh", "closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["data"]["ended_clean"], true);
    EXPECT_EQ(closed[0]["conn"], id);
    EXPECT_FALSE(connection_by_id(*h.ctx.connections, id));
    auto w = write_wait(h, id, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "Die Verbindung besteht nicht mehr.");
}

TEST_F(Shell, ServerProcessKilledGivesTheLineReason) {
    // The shell's parent is the server process of this connection.
    ASSERT_TRUE(run("echo serverpid=$PPID", "ppid"));
    auto pid = number_after(channel->output(), "serverpid");
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(channel->wait_closed());
    auto closing = channel->messages().back();
    EXPECT_EQ(closing["closed"], true);
    EXPECT_EQ(closing["why"], "Der Server hat die Leitung ohne Meldung geschlossen") << closing.dump();
    auto closed = h.records("ssh", "closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["data"]["ended_clean"], false);
    EXPECT_FALSE(connection_by_id(*h.ctx.connections, id));
}

TEST_F(Shell, DisconnectTearsDownOnceAndTheIdIsGone) {
    disconnect_wait(h, id);
    EXPECT_FALSE(connection_by_id(*h.ctx.connections, id));
    ASSERT_TRUE(channel->wait_closed());
    disconnect_wait(h, id);              // unknown now: answers and does nothing
    std::this_thread::sleep_for(300ms);  // give a second closing message a chance to show
    auto messages = channel->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["closed"], true);
    auto closed = h.records("ssh", "closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["data"]["ended_clean"], false);
    EXPECT_EQ(h.ctx.tab_connections->get(3), id);  // the tab entry stays
    // The server saw an orderly disconnect by application (its log line may come a little
    // after our side has finished).
    std::string log;
    for (int i = 0; i < 200 && log.find("Received disconnect") == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        log = velmora::testing::read_file(sshd->dir() / "sshd.log");
    }
    EXPECT_NE(log.find("Received disconnect"), std::string::npos) << log;
    // Reason 11 (by application) with a description of at most one blank, not libssh's
    // default text.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(log, m, std::regex("Received disconnect from [^\n]*:11:( ?)( ?)(\\[[^\n]*\\])?\r?\n")))
        << log;
    EXPECT_EQ(log.find("Bye Bye"), std::string::npos) << log;
}

// A server whose connection process is stopped answers nothing at all.
TEST_F(Shell, DisconnectHasLetGoOfTheConnectionWhenItAnswers) {
    // What the connection holds (its SFTP sessions end on strands of the caller's runtime)
    // is gone when the caller hears that the disconnect is done: the caller may end that
    // runtime next.
    std::weak_ptr<Connection> held = *connection_by_id(*h.ctx.connections, id);
    std::promise<bool> released;
    ssh_disconnect(*h.ctx.connections, id, [&] { released.set_value(held.expired()); });
    EXPECT_TRUE(released.get_future().get());
}

class SilentServer : public Shell {
protected:
    void SetUp() override {}
    pid_t stop_server_process() {
        if (!run("echo serverpid=$PPID", "ppid")) return -1;
        auto pid = number_after(channel->output(), "serverpid");
        if (!pid) return -1;
        ::kill(*pid, SIGSTOP);
        return *pid;
    }
    void TearDown() override {
        if (stopped > 0) {
            ::kill(stopped, SIGCONT);
            ::kill(stopped, SIGKILL);
        }
    }
    pid_t stopped = -1;
};

TEST_F(SilentServer, PingGetsNoAnswer) {
    open({});
    stopped = stop_server_process();
    ASSERT_GT(stopped, 0);
    auto r = ping_wait(h, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "keine Antwort");
}

TEST_F(SilentServer, UnansweredKeepalivesEndTheSession) {
    ConnectLimits limits;
    limits.keepalive = 1s;  // the interval, shortened so the test does not wait 45 s
    open(limits);
    stopped = stop_server_process();
    ASSERT_GT(stopped, 0);
    ASSERT_TRUE(channel->wait_closed());
    auto closing = channel->messages().back();
    // The text names the silence itself: three keepalive intervals of 1 s at least.
    std::smatch m;
    const std::string why = closing["why"].is_string() ? closing["why"].get<std::string>() : "";
    ASSERT_TRUE(std::regex_match(why, m, std::regex("Der Server antwortet seit ([0-9]+) s nicht mehr"))) << why;
    EXPECT_GE(std::stoi(m[1]), 3);
    auto closed = h.records("ssh", "closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["data"]["ended_clean"], false);
    EXPECT_FALSE(connection_by_id(*h.ctx.connections, id));
}

}  // namespace
}  // namespace velmora::ssh::testing
