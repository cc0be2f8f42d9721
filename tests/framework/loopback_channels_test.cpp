// Channel messages over the WebSocket: order per channel for text and binary under load,
// pages kept apart, messages kept until the page's socket is there, bad references.
#include <future>
#include <map>

#include "loopback_fixture.h"

using namespace velmora::testing;

// The stream command makes the host send numbered messages on a channel, and the tests read them
// back from a page's WebSocket. The page name given to call() must equal the one given to
// open_channels(), as that pairing decides which socket receives the messages. The helper below
// checks channel, kind and number of each message, with numbering from 0 on every channel. Calls
// and sockets can come in either order, and one test opens the socket last.
class LoopbackChannels : public LoopbackTest {};

namespace {

// Reads until every channel in `expected` has its count of messages; checks the order.
void expect_in_order(ChannelSocket& socket, std::map<std::uint32_t, std::pair<bool, std::uint32_t>> expected) {
    // Missing entries start at 0, so each channel's first message must carry number 0.
    std::map<std::uint32_t, std::uint32_t> next;
    std::size_t left = 0;
    for (auto& [ch, e] : expected) left += e.second;
    // Counts messages over all channels together, because only the order within a channel is fixed
    // and channels may interleave freely.
    while (left > 0) {
        auto m = socket.next(30s);
        ASSERT_TRUE(m) << left << " messages missing";
        auto it = expected.find(m->channel);
        ASSERT_NE(it, expected.end()) << "message on a channel of another call: " << m->channel;
        ASSERT_EQ(m->binary, it->second.first);
        std::uint32_t k = 0;
        if (m->binary) {
            ASSERT_EQ(m->bytes.size(), 4u);
            // Binary messages carry their number low byte first: 01 02 00 00 gives 1 + 2 * 256 =
            // 513. The cast through uint8_t prevents sign extension of bytes above 0x7F.
            for (int b = 0; b < 4; ++b) k |= std::uint32_t(static_cast<std::uint8_t>(m->bytes[b])) << (8 * b);
        } else {
            k = m->message["i"].get<std::uint32_t>();
        }
        // A gap, a repeat or a swap fails at the first message affected.
        ASSERT_EQ(k, next[m->channel]) << "channel " << m->channel;
        ++next[m->channel];
        --left;
    }
}

}  // namespace

TEST_F(LoopbackChannels, OrderIsKeptPerChannelUnderLoad) {
    auto socket = app().open_channels("pageA");
    ASSERT_TRUE(socket);
    constexpr std::uint32_t n = 20000;
    std::vector<std::future<CallResult>> calls;
    for (std::uint32_t ch = 1; ch <= 6; ++ch) {
        // The calls run on their own threads so that the socket is read while all six streams are
        // still being produced, 120000 messages in total.
        calls.push_back(std::async(std::launch::async, [ch, n] {
            return app().call("stream",
                              {{"n", n}, {"binary", ch % 2 == 0}, {"onData", "__channel__:" + std::to_string(ch)}},
                              "pageA");
        }));
    }
    std::map<std::uint32_t, std::pair<bool, std::uint32_t>> expected;
    for (std::uint32_t ch = 1; ch <= 6; ++ch) expected[ch] = {ch % 2 == 0, n};
    expect_in_order(*socket, expected);
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.value, n);
    }
}

TEST_F(LoopbackChannels, TwoPagesWithTheSameChannelNumbersStayApart) {
    auto a = app().open_channels("pageB1");
    auto b = app().open_channels("pageB2");
    ASSERT_TRUE(a && b);
    // Both pages use channel 1 but differ in count and kind, so a message delivered to the wrong
    // page fails the checks.
    auto ra = app().call("stream", {{"n", 50}, {"onData", "__channel__:1"}}, "pageB1");
    auto rb = app().call("stream", {{"n", 70}, {"binary", true}, {"onData", "__channel__:1"}}, "pageB2");
    ASSERT_EQ(ra.status, 200);
    ASSERT_EQ(rb.status, 200);
    expect_in_order(*a, {{1, {false, 50}}});
    expect_in_order(*b, {{1, {true, 70}}});
    // Both calls have been answered and page A's 50 messages read, so anything arriving within
    // this wait is a stray.
    EXPECT_FALSE(a->next(300ms)) << "page B's messages must not reach page A";
}

TEST_F(LoopbackChannels, MessagesWaitForThePagesSocket) {
    auto r = app().call("stream", {{"n", 300}, {"onData", "__channel__:9"}}, "pageC");
    // The call is complete before a socket exists for this page, so all 300 messages must have
    // been held back for it.
    ASSERT_EQ(r.status, 200);
    auto socket = app().open_channels("pageC");
    ASSERT_TRUE(socket);
    expect_in_order(*socket, {{9, {false, 300}}});
}

TEST_F(LoopbackChannels, ABadReferenceIsTheDecodeErrorText) {
    for (const nlohmann::json& bad : {nlohmann::json("__channel__:x"), nlohmann::json(5), nlohmann::json(nullptr)}) {
        auto r = app().call("channel_check", {{"ch", bad}});
        EXPECT_EQ(r.status, 400);
        // The decode error reaches the caller word for word, with the offending value in its JSON
        // form.
        EXPECT_EQ(r.value, "expected a channel reference of the form \"__channel__:<id>\", found " + bad.dump());
    }
    EXPECT_EQ(app().call("channel_check", {{"ch", "__channel__:3"}}).value, true);
}
