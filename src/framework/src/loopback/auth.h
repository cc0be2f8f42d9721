#pragma once
// Who may talk to the loopback host: requests for 127.0.0.1:PORT, and for anything but the
// page's static assets, the run's token.
#include <cstdint>
#include <string>

#include "http.h"

namespace velmora::framework::loopback {

// 32 random bytes as 64 lower-case hex digits.
std::string make_token();

// Constant-time comparison of a presented token with the run's token.
bool token_equals(const std::string& presented, const std::string& token);

// The Host header must be exactly 127.0.0.1:PORT and an Origin header, when present,
// http://127.0.0.1:PORT. When `needs_token`, the token must come as the query parameter
// "token" or as "Authorization: Bearer TOKEN". A cookie never counts: cookies are not bound
// to a port, so any other program on 127.0.0.1 that a browser visits would receive it.
bool authorise(const Request& request, const std::string& token, std::uint16_t port, bool needs_token);

}  // namespace velmora::framework::loopback
