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

bool authorise(const Request& request, const std::string& token, std::uint16_t port, bool needs_token) {
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    const auto* host = request.header("host");
    if (!host || *host != authority) return false;
    if (const auto* origin = request.header("origin"); origin && *origin != "http://" + authority) return false;
    if (!needs_token) return true;

    if (auto it = request.query.find("token"); it != request.query.end() && token_equals(it->second, token))
        return true;
    if (const auto* bearer = request.header("authorization")) {
        constexpr std::string_view prefix = "Bearer ";
        if (bearer->starts_with(prefix) && token_equals(bearer->substr(prefix.size()), token)) return true;
    }
    return false;
}

}  // namespace velmora::framework::loopback
