// Pieces of the loopback wire format: request heads, WebSocket framing, channel references.
#include <gtest/gtest.h>

#include "core.h"
#include "loopback/http.h"
#include "loopback/websocket.h"

using namespace velmora::framework;
using namespace velmora::framework::loopback;

// These tests feed the wire helpers with strings instead of sockets: the handshake answer, client
// frames, request heads and channel references. A request head either fills its Request or yields
// an error carrying an HTTP status, while the frame reader takes bytes from a buffer and reports a
// result and a close code. For client frames the test masks the bytes itself, since encode_frame
// supplies them unmasked.
TEST(Wire, WebSocketAcceptKey) {
    // The example of RFC 6455.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Wire, ClientFrameRoundTrip) {
    // A payload above 65535 bytes uses the 64-bit length form, so the unmasked header is 2 + 8 =
    // 10 bytes, the part copied below.
    std::string payload((1u << 20) + 1, 'x');
    std::string frame = encode_frame(Opcode::binary, payload);
    // Mask it as a client would.
    std::string masked = frame.substr(0, 10);
    // The top bit of the second byte marks a masked frame; the four mask bytes follow the length.
    masked[1] = static_cast<char>(masked[1] | 0x80);
    const unsigned char mask[4] = {1, 2, 3, 4};
    masked.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) masked += static_cast<char>(payload[i] ^ mask[i % 4]);
    Frame out;
    // A fresh reader per stream: a failure is final for the stream it ended.
    auto take_frame = [](std::string& buffer, Frame& frame, std::uint16_t* code = nullptr) {
        ClientFrameReader reader;
        auto result = reader.take(buffer, frame);
        if (code) *code = reader.close_code();
        return result;
    };
    // This holds 14 header bytes and 86 of the payload, so the refusal has to come from the
    // announced length and not from waiting for the rest.
    std::string head_only = masked.substr(0, 100);
    std::uint16_t code = 0;
    EXPECT_EQ(take_frame(head_only, out, &code), ParseResult::error) << "larger than a client frame may be";
    EXPECT_EQ(code, kCloseTooBig);
    // 0x81 is a final text frame and 0x83 is the mask bit plus length 3, which makes 2 + 4 + 3 = 9
    // bytes in all.
    std::string small = "\x81\x83" + std::string(reinterpret_cast<const char*>(mask), 4);
    for (int i = 0; i < 3; ++i) small += static_cast<char>("abc"[i] ^ mask[i % 4]);
    // Seven of the nine bytes: the header is complete but two payload bytes are missing. A
    // separate buffer leaves the full frame intact for the next step.
    std::string partial = small.substr(0, 7);
    EXPECT_EQ(take_frame(partial, out), ParseResult::need_more);
    ASSERT_EQ(take_frame(small, out), ParseResult::frame);
    EXPECT_EQ(out.payload, "abc");
    EXPECT_TRUE(small.empty());
    // The literal is split because the letters a, b and c would otherwise be read as part of the
    // hex escape.
    std::string unmasked =
        "\x81\x03"
        "abc";
    EXPECT_EQ(take_frame(unmasked, out, &code), ParseResult::error);
    EXPECT_EQ(code, kCloseProtocolError);
}

TEST(Wire, RequestHeads) {
    Request r;
    // The head is passed without the blank line that ends it on the wire.
    ASSERT_FALSE(
        parse_head("POST /ipc/plugin%3Aapp%7Cversion?token=ab%20c&x HTTP/1.1\r\n"
                   "Host: 127.0.0.1:9\r\nContent-Length: 2\r\nX-A: 1\r\nx-a: 2",
                   r));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/ipc/plugin:app|version");
    EXPECT_EQ(r.query["token"], "ab c");
    EXPECT_EQ(r.query.count("x"), 1u);
    EXPECT_EQ(r.content_length, 2u);
    // Header names match without regard to case, and repeated ones are joined in order of arrival.
    // A repeated Host is the exception and is refused in the table below.
    EXPECT_EQ(*r.header("x-a"), "1, 2");
    struct Case {
        const char* head;
        int status;
    };
    const Case bad[] = {
        {"GET / HTTP/2\r\nHost: a", 400},
        {"GET nothing HTTP/1.1", 400},
        {"GET /%zz HTTP/1.1", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 411},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999", 413},
        {"POST / HTTP/1.1\r\nContent-Length: -1", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", 400},
    };
    for (const auto& c : bad) {
        Request q;
        auto e = parse_head(c.head, q);
        ASSERT_TRUE(e) << c.head;
        EXPECT_EQ(e->status, c.status) << c.head;
    }
}

TEST(Wire, ChannelReferences) {
    EXPECT_EQ(parse_channel_reference("__channel__:7").value(), 7u);
    // The largest 32-bit id is accepted; one more, in the list below, is refused rather than
    // wrapping to 0.
    EXPECT_EQ(parse_channel_reference("__channel__:4294967295").value(), 4294967295u);
    for (const nlohmann::json& bad :
         {nlohmann::json("__channel__:"), nlohmann::json("__channel__:-1"), nlohmann::json("__channel__:4294967296"),
          nlohmann::json("__channel__:1x"), nlohmann::json("channel:1"), nlohmann::json(7), nlohmann::json(nullptr)}) {
        auto r = parse_channel_reference(bad);
        ASSERT_FALSE(r) << bad;
        // dump() keeps the quotes of a JSON string, so the message shows whether text or a number
        // was sent.
        EXPECT_EQ(r.error().message,
                  "expected a channel reference of the form \"__channel__:<id>\", found " + bad.dump());
    }
}
