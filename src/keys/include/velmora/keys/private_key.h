#pragma once
// Decoding a private key file (OpenSSH, PEM/PKCS#1/SEC1/PKCS#8, PuTTY ".ppk" 2 and 3)
// into a libssh key that can authenticate.
#include <optional>
#include <string>
#include <string_view>

#include "velmora/keys/ssh_key.h"

namespace velmora::keys {

struct DecodedKey {
    SshKey key;           // private key with its public half
    std::string comment;  // empty when the format carries none
};

struct DecodeError {
    enum class Kind {
        // The key is protected and no passphrase was passed.
        encrypted,
        // Anything else: not a key, unsupported, damaged, or (with a passphrase) a
        // passphrase that does not open it. `message` says which, untranslated.
        other,
    };
    Kind kind = Kind::other;
    std::string message;
};

// Decodes `text` with `passphrase` (std::nullopt: none; an empty text is a passphrase).
// An encrypted key without a passphrase gives Kind::encrypted; a wrong passphrase gives
// Kind::other. Intermediate copies of key material are wiped before they are released.
std::expected<DecodedKey, DecodeError> decode_private_key(std::string_view text,
                                                          const std::optional<std::string>& passphrase);

}  // namespace velmora::keys
