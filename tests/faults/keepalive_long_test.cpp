// A frozen line with the keepalive settings the program really uses (a request after 15 s
// of silence, the end when more than two stay unanswered): the session ends by itself with
// the keepalive reason, about 45 s after the line froze.
#include <gtest/gtest.h>

#include <regex>

#include "fault_support.h"

namespace velmora::ssh::testing {
namespace {

TEST(KeepaliveLimits, FrozenLineEndsWithTheRealSettings) {
    Harness h;
    ProxiedServer server;
    ASSERT_TRUE(server.start()) << server.error;
    ASSERT_TRUE(server.open(h)) << server.error;
    ASSERT_TRUE(write_wait(h, server.id, "echo ready-$((3*3))\n"));
    ASSERT_TRUE(server.channel->wait_output("ready-9"));
    server.proxy->freeze();
    ASSERT_TRUE(server.channel->wait_closed(std::chrono::seconds(150)));
    auto closing = server.channel->messages().back();
    // The text names the real silence: three intervals of 15 s at least.
    std::smatch m;
    const std::string why = closing["why"].is_string() ? closing["why"].get<std::string>() : "";
    ASSERT_TRUE(std::regex_match(why, m, std::regex("Der Server antwortet seit ([0-9]+) s nicht mehr"))) << why;
    EXPECT_GE(std::stoi(m[1]), 45);
    EXPECT_EQ(h.ctx.connections->size(), 0u);
    auto ping = ping_wait(h, server.id);
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().message, "Die Verbindung besteht nicht mehr.");
    server.proxy->resume();
    EXPECT_TRUE(server.proxy->wait_open(0));
}

}  // namespace
}  // namespace velmora::ssh::testing
