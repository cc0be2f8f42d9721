// tinysshd with the keepalive settings the program really uses (a probe after 15 s of
// silence, the end when more than two stay unanswered): an idle connection stays past the
// 45 to 60 s after which it ended while the probe took SSH_MSG_UNIMPLEMENTED for no answer.
#include <gtest/gtest.h>

#include <thread>

#include "ssh_harness.h"
#include "tinyssh_fixture.h"

namespace velmora::ssh::testing {
namespace {

using namespace std::chrono_literals;

TEST(TinysshLong, IdleConnectionWithTheRealSettingsStays) {
    auto tiny = velmora::testing::TinysshServer::start();
    ASSERT_TRUE(tiny) << velmora::testing::TinysshServer::last_error();
    Harness h;
    auto channel = std::make_shared<RecordingChannel>();
    auto id = connect_trusting(h, request_for(loopback_host(tiny->port(), velmora::testing::TinysshServer::user(),
                                                            tiny->make_client_key("id")),
                                              channel));
    ASSERT_TRUE(id) << id.error().to_json().dump();
    std::this_thread::sleep_for(75s);  // five keepalive intervals without a byte from the page
    for (const auto& m : channel->messages()) EXPECT_FALSE(m.contains("closed")) << m.dump();
    ASSERT_TRUE(connection_by_id(*h.ctx.connections, *id));
    auto ms = ping_wait(h, *id);
    EXPECT_TRUE(ms) << ms.error().message;
    ASSERT_TRUE(write_wait(h, *id, "echo tiny-$((4+3))\n"));
    EXPECT_TRUE(channel->wait_output("tiny-7"));
    disconnect_wait(h, *id);
    ASSERT_TRUE(channel->wait_closed());
}

}  // namespace
}  // namespace velmora::ssh::testing
