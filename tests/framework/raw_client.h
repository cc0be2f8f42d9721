#pragma once
// Raw connections to the loopback host for tests that need what a well-behaved client never
// does: a head without its body, many idle connections, malformed WebSocket frames, a socket
// that is never read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/fd.h"

namespace velmora::testing::raw {

using Clock = std::chrono::steady_clock;

// An owned socket descriptor.
using Socket = velmora::Fd;

inline Socket connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return Socket();
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Socket(fd);
}

inline bool send_all(const Socket& s, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(s.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what arrives until `done(buffer)` holds, the peer ends the connection or the time
// is up. Returns false when it ended (EOF or error) before `done`.
template <typename Done>
bool read_until(const Socket& s, std::string& buffer, std::chrono::milliseconds timeout, Done done) {
    const auto deadline = Clock::now() + timeout;
    while (!done(buffer)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::recv(s.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Waits for the peer to end the connection, dropping whatever arrives; false on timeout.
inline bool wait_closed(const Socket& s, std::chrono::milliseconds timeout, std::size_t* received = nullptr) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::recv(s.get(), chunk, sizeof chunk, 0);
        if (n <= 0) return true;
        if (received) *received += static_cast<std::size_t>(n);
    }
}

// The status of the first response in `text` once its head is complete; 0 before.
inline int response_status(const std::string& text) {
    if (text.find("\r\n\r\n") == std::string::npos || text.size() < 12) return 0;
    return std::atoi(text.c_str() + 9);
}

inline bool has_head(const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; }

// A client frame, masked as RFC 6455 requires. `first` is the whole first byte (FIN, RSV,
// opcode); `length` overrides the declared payload length.
inline std::string client_frame(std::uint8_t first, std::string_view payload,
                                std::optional<std::uint64_t> length = std::nullopt) {
    const std::uint64_t n = length.value_or(payload.size());
    std::string out;
    out += static_cast<char>(first);
    if (n < 126) {
        out += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// One server frame taken from the front of `buffer`: opcode and payload; none while incomplete.
struct ServerFrame {
    std::uint8_t opcode = 0;
    std::string payload;
};
inline std::optional<ServerFrame> take_server_frame(std::string& buffer) {
    if (buffer.size() < 2) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    std::uint64_t n = byte(1) & 0x7F;
    std::size_t pos = 2;
    if (n == 126) {
        if (buffer.size() < 4) return std::nullopt;
        n = (std::uint64_t(byte(2)) << 8) | byte(3);
        pos = 4;
    } else if (n == 127) {
        if (buffer.size() < 10) return std::nullopt;
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | byte(2 + i);
        pos = 10;
    }
    if (buffer.size() < pos + n) return std::nullopt;
    ServerFrame f{static_cast<std::uint8_t>(byte(0) & 0x0F), buffer.substr(pos, n)};
    buffer.erase(0, pos + n);
    return f;
}

// Opens the channel socket with the token in the query; the socket after the 101, or none.
inline Socket open_channel_socket(std::uint16_t port, const std::string& token, const std::string& page,
                                  std::string& leftover) {
    Socket s = connect_to(port);
    if (!s) return s;
    const std::string head = "GET /ipc/channels?token=" + token + "&page=" + page +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!send_all(s, head)) return Socket();
    std::string in;
    if (!read_until(s, in, std::chrono::seconds(10), has_head) || response_status(in) != 101) return Socket();
    leftover = in.substr(in.find("\r\n\r\n") + 4);
    return s;
}

// A field of /proc/PID/status in kB (VmRSS, ...); -1 when absent.
inline long proc_status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

}  // namespace velmora::testing::raw
