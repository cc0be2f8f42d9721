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

// One unmasked server frame with FIN set.
std::string encode_frame(Opcode opcode, std::string_view payload);

struct Frame {
    bool fin = true;
    Opcode opcode = Opcode::text;
    std::string payload;  // unmasked
};

// Client frames larger than this end the connection; the page sends only control frames.
inline constexpr std::size_t kMaxClientFrame = 1 << 20;

enum class ParseResult { frame, need_more, error };

// Takes one complete client frame from the front of `buffer` (which it consumes). Client frames
// must be masked.
ParseResult take_frame(std::string& buffer, Frame& out);

}  // namespace velmora::framework::loopback
