#pragma once
// WebSocket (RFC 6455) framing for the server side of the channel socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::framework::loopback {

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close status codes the server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// One unmasked server frame with FIN set.
std::string encode_frame(Opcode opcode, std::string_view payload);
// A close frame carrying a status code and a short reason.
std::string encode_close(std::uint16_t code, std::string_view reason = {});

struct Frame {
    bool fin = true;
    Opcode opcode = Opcode::text;
    std::string payload;  // unmasked
};

// Client frames larger than this end the connection; the page sends only control frames.
inline constexpr std::size_t kMaxClientFrame = 1 << 20;
// Control frames carry at most this many payload bytes and are never fragmented.
inline constexpr std::size_t kMaxControlPayload = 125;

enum class ParseResult { frame, need_more, error };

// Reads the client's frames in order and enforces what a server must: every frame masked, no
// reserved bits, known opcodes only, control frames whole and short, a continuation only inside
// a fragmented message and no new message inside one, a close payload that is empty or starts
// with a valid status code, and each frame within kMaxClientFrame (checked from the frame's
// own header, before its payload arrives).
class ClientFrameReader {
public:
    // Takes one complete frame from the front of `buffer`, consuming exactly its bytes.
    // need_more leaves the buffer alone; error means the connection must be failed with
    // close_code() (nothing is consumed, and every later call fails the same way).
    ParseResult take(std::string& buffer, Frame& out);
    std::uint16_t close_code() const { return close_code_; }
    // Whether a fragmented data message has begun and not yet ended.
    bool in_message() const { return in_message_; }

private:
    ParseResult fail(std::uint16_t code) {
        close_code_ = code;
        return ParseResult::error;
    }
    bool in_message_ = false;
    std::uint16_t close_code_ = 0;
};

// Whether a status code may appear in a close frame received from a peer.
bool valid_close_code(std::uint16_t code);

}  // namespace velmora::framework::loopback
