#pragma once
// Who may talk to the loopback host: requests for 127.0.0.1:PORT that carry the run's token.
#include <cstdint>
#include <string>

#include "http.h"

namespace velmora::framework::loopback {

inline constexpr const char* kTokenCookie = "velmora_token";

// 32 random bytes as 64 lower-case hex digits.
std::string make_token();

// Constant-time comparison of a presented token with the run's token.
bool token_equals(const std::string& presented, const std::string& token);

struct AuthResult {
    bool allowed = false;
    bool token_in_query = false;  // a page response then sets the cookie
};

// The Host header must be exactly 127.0.0.1:PORT; an Origin header, when present, must be
// http://127.0.0.1:PORT; and the token must come as the query parameter "token", the cookie,
// or "Authorization: Bearer TOKEN".
AuthResult authorise(const Request& request, const std::string& token, std::uint16_t port);

}  // namespace velmora::framework::loopback
