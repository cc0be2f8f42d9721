// The two names a host is known by outside its record.
#include <array>

#include <openssl/evp.h>

#include "velmora/base/hex.h"
#include "velmora/secrets/secrets.h"

namespace velmora::secrets {

std::string secret_account(const Host& host) {
    if (!host.key_path.empty()) return host.key_path;
    return host.user + "@" + host.address + ":" + std::to_string(host.port);
}

std::string host_ref(const Host& host) {
    // A fixed salt of this program, so that one host always has the same pseudonym while
    // the log does not carry a plain hash of its address.
    static constexpr char kSalt[17] = {'v', 'e', 'l', 'm', 'o', 'r', 'a', '.', 'h',
                                       'o', 's', 't', '_', 'r', 'e', 'f', '1'};
    const unsigned char port[2] = {static_cast<unsigned char>(host.port & 0xff),
                                   static_cast<unsigned char>(host.port >> 8)};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, kSalt, sizeof kSalt);
    EVP_DigestUpdate(ctx, host.user.data(), host.user.size());
    EVP_DigestUpdate(ctx, "@", 1);
    EVP_DigestUpdate(ctx, host.address.data(), host.address.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, port, sizeof port);
    EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return "host#" + hex_lower({digest.data(), 4});
}

}  // namespace velmora::secrets
