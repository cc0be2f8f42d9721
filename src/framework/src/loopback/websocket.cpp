#include "websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace velmora::framework::loopback {

std::string websocket_accept(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string encode_frame(Opcode opcode, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    std::uint64_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    out.append(payload);
    return out;
}

std::string encode_close(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason.substr(0, kMaxControlPayload - 2));
    return encode_frame(Opcode::close, payload);
}

bool valid_close_code(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;  // registered and private codes
    switch (code) {
        case 1000:
        case 1001:
        case 1002:
        case 1003:
        case 1007:
        case 1008:
        case 1009:
        case 1010:
        case 1011: return true;
        default: return false;  // 1004-1006 and 1015 never travel; the rest is unassigned
    }
}

ParseResult ClientFrameReader::take(std::string& buffer, Frame& out) {
    if (close_code_ != 0) return ParseResult::error;
    if (buffer.size() < 2) return ParseResult::need_more;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    const bool fin = byte(0) & 0x80;
    if (byte(0) & 0x70) return fail(kCloseProtocolError);  // no extensions were negotiated
    const std::uint8_t code = byte(0) & 0x0F;
    const bool control = code & 0x08;
    switch (code) {
        case 0:
        case 1:
        case 2:
        case 8:
        case 9:
        case 10: break;
        default: return fail(kCloseProtocolError);
    }
    const auto opcode = static_cast<Opcode>(code);
    if (!(byte(1) & 0x80)) return fail(kCloseProtocolError);  // client frames are masked
    std::uint64_t length = byte(1) & 0x7F;
    if (control && (!fin || length > kMaxControlPayload)) return fail(kCloseProtocolError);
    if (opcode == Opcode::continuation && !in_message_) return fail(kCloseProtocolError);
    if ((opcode == Opcode::text || opcode == Opcode::binary) && in_message_) return fail(kCloseProtocolError);
    std::size_t pos = 2;
    if (length == 126) {
        if (buffer.size() < 4) return ParseResult::need_more;
        length = (std::uint64_t(byte(2)) << 8) | byte(3);
        pos = 4;
    } else if (length == 127) {
        if (buffer.size() < 10) return ParseResult::need_more;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
        pos = 10;
    }
    if (length > kMaxClientFrame) return fail(kCloseTooBig);
    if (buffer.size() < pos + 4 + length) return ParseResult::need_more;
    std::uint8_t mask[4] = {byte(pos), byte(pos + 1), byte(pos + 2), byte(pos + 3)};
    pos += 4;
    std::string payload(buffer, pos, length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (opcode == Opcode::close && !payload.empty()) {
        if (payload.size() < 2) return fail(kCloseProtocolError);
        auto status = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                 static_cast<std::uint8_t>(payload[1]));
        if (!valid_close_code(status)) return fail(kCloseProtocolError);
    }
    if (!control) in_message_ = !fin;
    out.fin = fin;
    out.opcode = opcode;
    out.payload = std::move(payload);
    buffer.erase(0, pos + length);
    return ParseResult::frame;
}

}  // namespace velmora::framework::loopback
