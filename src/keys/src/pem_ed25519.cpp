#include "pem_ed25519.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "openssh_key.h"
#include "wire.h"

namespace velmora::keys::detail {
namespace {

// Hands OpenSSL the passphrase, or none (never a terminal prompt).
int passphrase_callback(char* buf, int size, int, void* user) {
    const auto* passphrase = static_cast<const std::optional<std::string>*>(user);
    if (!passphrase->has_value() || (*passphrase)->size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, (*passphrase)->data(), (*passphrase)->size());
    return static_cast<int>((*passphrase)->size());
}

}  // namespace

std::optional<std::string> pem_ed25519_as_openssh(std::string_view text, const std::optional<std::string>& passphrase) {
    if (text.find("-----BEGIN ") == std::string_view::npos) return std::nullopt;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) return std::nullopt;
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, passphrase_callback,
                                             const_cast<std::optional<std::string>*>(&passphrase));
    BIO_free(bio);
    if (pkey == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519) {
        SecureBytes seed(Bytes(32));
        Bytes pub(32);
        std::size_t seed_len = 32, pub_len = 32;
        if (EVP_PKEY_get_raw_private_key(pkey, seed.data.data(), &seed_len) == 1 &&
            EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_len) == 1 && seed_len == 32 && pub_len == 32) {
            WireWriter blob;
            blob.string("ssh-ed25519");
            blob.string(pub);
            SecureBytes both;
            both.data.reserve(64);
            both.data.insert(both.data.end(), seed.data.begin(), seed.data.end());
            both.data.insert(both.data.end(), pub.begin(), pub.end());
            WireWriter fields;
            fields.string(pub);
            fields.string(both.data);
            auto written = write_openssh_private_key("ssh-ed25519", blob.bytes(), fields.bytes(), {}, {});
            if (written) out = std::move(*written);
        }
    }
    EVP_PKEY_free(pkey);
    return out;
}

}  // namespace velmora::keys::detail
