#pragma once
// The small part of HTTP/1.1 the loopback host speaks: request heads with Content-Length
// bodies (no chunked bodies), keep-alive, and plain responses.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::framework::loopback {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Raw bodies up to 64 MiB reach the command handler (which applies its own limit); a little
// more is accepted so that the handler, not the transport, refuses a body just over it.
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024 + 64 * 1024;

struct Request {
    std::string method;
    std::string path;                            // percent-decoded, without the query
    std::string raw_path;                        // as sent
    std::map<std::string, std::string> query;    // percent-decoded
    std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
    std::size_t content_length = 0;
    bool keep_alive = true;
    std::string body;

    const std::string* header(const std::string& name) const;
};

// Parses a request head (request line and headers, without the final blank line).
// Fails with a short reason when the head is malformed or uses chunked transfer coding.
struct HeadError {
    int status;
    std::string reason;
};
std::optional<HeadError> parse_head(std::string_view head, Request& out);

// Percent-decoding of a URL component ("+" is kept as is); nullopt when malformed.
std::optional<std::string> percent_decode(std::string_view text);

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;

    std::string serialize() const;
};

Response text_response(int status, std::string body);

}  // namespace velmora::framework::loopback
