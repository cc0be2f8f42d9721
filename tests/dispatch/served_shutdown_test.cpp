// The built program ended by SIGTERM while a feedback report and an SSH connection wait on
// peers that never answer: both calls are answered and the process ends.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "scratch_dir.h"
#include "silent_peer.h"
#include "velmora_process.h"

namespace {

using namespace velmora::testing;
using nlohmann::json;

TEST(ServedShutdown, SigtermAnswersAFeedbackReportAndAnSshConnectionThatWaitOnSilentPeers) {
    SilentPeer feedback_peer;
    SilentPeer ssh_peer;
    ScratchDir ssh_dir("served-shutdown-ssh");
    VelmoraProcess::Options options;
    options.env = {
        {"VELMORA_FEEDBACK_URL", "http://127.0.0.1:" + std::to_string(feedback_peer.port()) + "/velmora/feedback"},
        {"VELMORA_SSH_DIR", ssh_dir.path().string()}};
    auto app = VelmoraProcess::start(std::move(options));
    ASSERT_TRUE(app) << VelmoraProcess::last_error();
    auto channels = app->open_channels("page1");
    ASSERT_TRUE(channels);

    auto feedback = std::async(std::launch::async, [&] {
        return app->call("feedback_send", {{"message", "Hallo"}, {"contact", ""}, {"includeLogs", false}}, "page1",
                         120s);
    });
    json host = {
        {"name", "silent"}, {"address", "127.0.0.1"}, {"port", ssh_peer.port()}, {"user", "nobody"}, {"key_path", ""}};
    auto ssh = std::async(std::launch::async, [&] {
        return app->call("ssh_connect",
                         {{"host", host},
                          {"remember", false},
                          {"cols", 80},
                          {"rows", 24},
                          {"tabKey", 1},
                          {"onData", "__channel__:1"}},
                         "page1", 120s);
    });
    // Both calls are under way once each peer holds a connection from the program.
    for (int i = 0; i < 300 && (feedback_peer.accepted() == 0 || ssh_peer.accepted() == 0); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(feedback_peer.accepted(), 1u);
    ASSERT_EQ(ssh_peer.accepted(), 1u);
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);

    for (auto* call : {&feedback, &ssh}) {
        ASSERT_EQ(call->wait_for(60s), std::future_status::ready);
        auto r = call->get();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.value, "Die Anwendung wird beendet.");
    }
    // Neither the report nor the connection is waited for to its own time limit.
    auto status = app->wait_exit(10s);
    ASSERT_TRUE(status) << "the process still runs";
    EXPECT_EQ(*status, 0);
}

}  // namespace
