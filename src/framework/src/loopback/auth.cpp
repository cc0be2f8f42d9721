#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "velmora/base/hex.h"

namespace velmora::framework::loopback {

std::string make_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without randomness there is no safe token; the host refuses to start.
        return {};
    }
    return hex_lower(bytes);
}

bool token_equals(const std::string& presented, const std::string& token) {
    // The length is not secret (always 64); only the content is compared in constant time.
    if (token.empty() || presented.size() != token.size()) return false;
    return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

AuthResult authorise(const Request& request, const std::string& token, std::uint16_t port) {
    AuthResult result;
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    const auto* host = request.header("host");
    if (!host || *host != authority) return result;
    if (const auto* origin = request.header("origin"); origin && *origin != "http://" + authority) return result;

    bool ok = false;
    if (auto it = request.query.find("token"); it != request.query.end()) {
        if (token_equals(it->second, token)) {
            ok = true;
            result.token_in_query = true;
        }
    }
    if (auto value = cookie(request, kTokenCookie); value && token_equals(*value, token)) ok = true;
    if (const auto* bearer = request.header("authorization")) {
        constexpr std::string_view prefix = "Bearer ";
        if (bearer->starts_with(prefix) && token_equals(bearer->substr(prefix.size()), token)) ok = true;
    }
    result.allowed = ok;
    return result;
}

}  // namespace velmora::framework::loopback
