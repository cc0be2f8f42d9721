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

ParseResult take_frame(std::string& buffer, Frame& out) {
    if (buffer.size() < 2) return ParseResult::need_more;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    bool fin = byte(0) & 0x80;
    if (byte(0) & 0x70) return ParseResult::error;  // no extensions were negotiated
    auto opcode = static_cast<Opcode>(byte(0) & 0x0F);
    bool masked = byte(1) & 0x80;
    if (!masked) return ParseResult::error;
    std::uint64_t length = byte(1) & 0x7F;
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
    if (length > kMaxClientFrame) return ParseResult::error;
    if (buffer.size() < pos + 4 + length) return ParseResult::need_more;
    std::uint8_t mask[4] = {byte(pos), byte(pos + 1), byte(pos + 2), byte(pos + 3)};
    pos += 4;
    out.fin = fin;
    out.opcode = opcode;
    out.payload.assign(buffer, pos, length);
    for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<char>(out.payload[i] ^ mask[i % 4]);
    buffer.erase(0, pos + length);
    return ParseResult::frame;
}

}  // namespace velmora::framework::loopback
