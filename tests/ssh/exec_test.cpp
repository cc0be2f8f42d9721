// Remote commands in their own channel next to the shell.
#include <gtest/gtest.h>

#include <velmora/ssh/exec.h>

#include "ssh_harness.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::SshdServer;

// Logs in with a key, takes the session out of the connection table and runs commands on it with
// exec_command_wait while the login's shell stays open. Success is judged by the exit status
// alone; on failure the error message is the command's own output, or a text of the client if the
// command did not finish or never started. A test calls start() first, as the session is empty
// until then.
class Exec : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        sshd = SshdServer::start({.extra_config = std::move(extra)});
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        auto key = sshd->make_client_key("id_plain", "");
        auto r = connect_trusting(h, request_for(key_host(*sshd, key)));
        ASSERT_TRUE(r) << r.error().to_json().dump();
        session = (*connection_by_id(*h.ctx.connections, *r))->session;
    }
    std::unique_ptr<SshdServer> sshd;
    Harness h;
    SessionPtr session;
};

TEST_F(Exec, ExitStatusAndOutput) {
    start();
    // The expected texts show how output becomes a message: stdout and stderr are both taken and
    // outer whitespace is trimmed, so "  boom\n\n" becomes "boom".
    struct Case {
        std::string command;
        std::optional<std::string> failure;  // nullopt: success
    } cases[] = {
        {"true", std::nullopt},
        {"echo hidden; exit 0", std::nullopt},
        {"exit 1", ""},
        {"printf '  boom\\n\\n'; exit 3", "boom"},
        {"echo out; echo err >&2; exit 2", "out\nerr"},
        {"kill -9 $$", ""},  // an exit signal, no exit status
    };
    for (auto& c : cases) {
        auto r = exec_command_wait(session, c.command);
        if (!c.failure) {
            EXPECT_TRUE(r) << c.command << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.command;
            EXPECT_EQ(r.error().message, *c.failure) << c.command;
        }
    }
}

TEST_F(Exec, OutputIsCutAt16KiB) {
    start();
    auto r = exec_command_wait(session, "head -c 20000 /dev/zero | tr '\\0' x >&2; exit 1");
    ASSERT_FALSE(r);
    // Of the 20000 bytes written, the first 16384 are kept.
    EXPECT_EQ(r.error().message, std::string(16384, 'x'));
    // A cut inside a two-byte character ends in U+FFFD.
    auto cut = exec_command_wait(session, "head -c 16383 /dev/zero | tr '\\0' y; printf '\\303\\244'; exit 1");
    // 16383 bytes of y and the two bytes of "ä" make 16385, so the cut at 16384 leaves half a
    // character, which is replaced.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, std::string(16383, 'y') + "\xEF\xBF\xBD");
}

TEST_F(Exec, TimeLimit) {
    start();
    auto r = exec_command_wait(session, "sleep 30", ExecLimits{.time = std::chrono::milliseconds(500)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Der Server antwortet nicht.");
    EXPECT_TRUE(exec_command_wait(session, "true"));  // the session carries on
}

TEST_F(Exec, ChannelRefusedGivesTheLibraryText) {
    start({"MaxSessions 1"});  // the shell holds the only session channel
    auto r = exec_command_wait(session, "true");
    ASSERT_FALSE(r);
    // The exact wording is left open; it must only exist and differ from the time limit's text.
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_NE(r.error().message, "Der Server antwortet nicht.");
}

TEST_F(Exec, RunsBesideTheShell) {
    start();
    std::vector<std::thread> threads;
    // The threads only count their successes; the check is made after all are joined, when the
    // count is final.
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (exec_command_wait(session, "sleep 0.2")) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace velmora::ssh::testing
