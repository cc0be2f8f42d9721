// The channel socket under frames a page never sends: large frames back to back, frames that
// RFC 6455 says end the connection, and a reader that stops reading.
#include <thread>

#include "loopback_fixture.h"
#include "raw_client.h"
#include "sanitizer.h"

using namespace velmora::testing;
using namespace velmora::testing::raw;

namespace {

// Drives the channel socket with hand-built frames and checks what the server sends back and
// whether it ends the connection. Each test opens its own raw socket with the fixture's port and
// token, and hands the bytes left over from the handshake to next_frame through the same buffer,
// so no early frame is lost. The last test never reads its answers while sending, and watches the
// server's memory as well as the socket.
class LoopbackWebSocket : public LoopbackTest {};

// The next frame from the server, skipping pings; none when the socket ends or time is up.
std::optional<ServerFrame> next_frame(const Socket& s, std::string& buffer, std::chrono::milliseconds timeout) {
    std::optional<ServerFrame> frame;
    // read_until runs the lambda before it polls, so a frame already in the buffer is returned
    // without waiting. The loop stops on an empty result when the buffer holds no complete frame,
    // which is why a timeout also leaves frame empty.
    read_until(s, buffer, timeout, [&](std::string& b) {
        while ((frame = take_server_frame(b))) {
            if (frame->opcode != 0x9) return true;
        }
        return false;
    });
    return frame;
}

// The status is big-endian: bytes 03 E8 give 3 * 256 + 232 = 1000. The casts keep a byte such as
// E8 from being sign-extended. A payload too short for a status gives 0, which matches no expected
// code.
std::uint16_t close_code(const ServerFrame& f) {
    if (f.payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[0]) << 8) |
                                      static_cast<std::uint8_t>(f.payload[1]));
}

}  // namespace

TEST_F(LoopbackWebSocket, TwoFramesOfNearlyOneMiBInARowKeepTheSocket) {
    std::string buffer;
    Socket s = open_channel_socket(app().port(), app().token(), "bigframes", buffer);
    ASSERT_TRUE(s);
    // 1,048,560 bytes of payload plus 14 of header and mask make 1,048,574, just under 1 MiB. The
    // ping goes last, so its pong shows the server got past both large frames.
    const std::string payload((1 << 20) - 16, 'a');
    std::string data = client_frame(0x82, payload) + client_frame(0x82, payload) + client_frame(0x89, "after");
    ASSERT_TRUE(send_all(s, data));
    auto pong = next_frame(s, buffer, 10s);
    ASSERT_TRUE(pong) << "the socket ended";
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "after");
}

TEST_F(LoopbackWebSocket, FramesTheProtocolForbidsCloseTheSocketWithTheirStatus) {
    struct Case {
        const char* name;
        std::string frames;
        std::uint16_t code;
    };
    const std::string long_control(126, 'p');
    // In the first byte 0x80 is FIN and the low four bits are the opcode, so 0x09 is a ping
    // without FIN. Status 03 ED is 1005, which must not appear in a close frame. The last case
    // declares 1,048,577 bytes but sends none, so the server has to refuse it from the header
    // alone.
    const std::vector<Case> cases = {
        {"unknown data opcode", client_frame(0x83, "x"), 1002},
        {"unknown control opcode", client_frame(0x8B, ""), 1002},
        {"continuation without a start", client_frame(0x80, "abc"), 1002},
        {"new message inside a fragmented one", client_frame(0x01, "ab") + client_frame(0x82, "cd"), 1002},
        {"fragmented ping", client_frame(0x09, "p"), 1002},
        {"ping over 125 bytes", client_frame(0x89, long_control), 1002},
        {"close over 125 bytes", client_frame(0x88, "\x03\xe8" + long_control), 1002},
        {"reserved bit", client_frame(0xC1, "x"), 1002},
        {"close with one byte", client_frame(0x88, "\x03"), 1002},
        {"close with a reserved code", client_frame(0x88, "\x03\xed"), 1002},
        {"frame over the limit", client_frame(0x82, "", (1u << 20) + 1), 1009},
    };
    for (const auto& c : cases) {
        std::string buffer;
        Socket s = open_channel_socket(app().port(), app().token(), "bad", buffer);
        ASSERT_TRUE(s) << c.name;
        ASSERT_TRUE(send_all(s, c.frames)) << c.name;
        auto frame = next_frame(s, buffer, 10s);
        ASSERT_TRUE(frame) << c.name << ": no close frame";
        EXPECT_EQ(frame->opcode, 0x8) << c.name;
        EXPECT_EQ(close_code(*frame), c.code) << c.name;
        EXPECT_TRUE(wait_closed(s, 10s)) << c.name << ": the connection stays open";
    }
    // A ping between the fragments of a message is allowed and answered.
    std::string buffer;
    Socket s = open_channel_socket(app().port(), app().token(), "fragments", buffer);
    ASSERT_TRUE(s);
    ASSERT_TRUE(send_all(s, client_frame(0x01, "ab") + client_frame(0x89, "mid") + client_frame(0x80, "cd") +
                                client_frame(0x88, "\x03\xe8")));
    auto pong = next_frame(s, buffer, 10s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "mid");
    // Uses the same buffer, since the close frame may have arrived together with the pong.
    auto bye = next_frame(s, buffer, 10s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->opcode, 0x8);
    EXPECT_EQ(close_code(*bye), 1000);
}

TEST_F(LoopbackWebSocket, APageThatStopsReadingIsDisconnected) {
    std::string buffer;
    Socket s = open_channel_socket(app().port(), app().token(), "flood", buffer);
    ASSERT_TRUE(s);
    // Pings whose answers are never read: far more pongs than the socket may queue.
    const std::string ping = client_frame(0x89, std::string(125, 'f'));
    std::string batch;
    // Each ping is 125 bytes plus 6 of header and mask, so a batch is 131,000 bytes.
    for (int i = 0; i < 1000; ++i) batch += ping;
    const long before = proc_status_kb(app().pid(), "VmRSS");
    std::size_t sent = 0;
    bool refused = false;
    while (sent < 96u * 1024 * 1024) {
        if (!send_all(s, batch)) {
            refused = true;
            break;
        }
        sent += batch.size();
    }
    const long after = proc_status_kb(app().pid(), "VmRSS");
    std::size_t received = 0;
    // A failed send already shows the disconnect; only otherwise does wait_closed drain the socket
    // and count into received.
    EXPECT_TRUE(refused || wait_closed(s, 30s, &received))
        << "the socket stayed open after " << sent << " bytes of pings";
    EXPECT_LT(received, 64u * 1024 * 1024);
    if (!kSanitized) {
        EXPECT_LT(after - before, 160 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
    }
    EXPECT_TRUE(app().call("echo", {{"alive", true}}).ok);
    // Skips last, so a sanitizer build still runs every check except the memory limit.
    if (kSanitized) GTEST_SKIP() << kFigureNotMeasured;
}
