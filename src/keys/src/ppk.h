#pragma once
// The PuTTY private-key file (".ppk", formats 2 and 3, plain or protected with
// aes256-cbc): checks the MAC and turns the key into an unprotected OpenSSH private-key
// text that libssh then imports. The returned text holds key material and is wiped by
// its owner.
#include <optional>
#include <string>
#include <string_view>

#include "velmora/keys/private_key.h"

namespace velmora::keys::detail {

bool looks_like_ppk(std::string_view text);

struct PpkKey {
    std::string openssh_text;  // unprotected; the caller wipes it
    std::string comment;
};

// Kind::encrypted when the file is protected and no passphrase was passed; Kind::other
// for a damaged file, an unsupported algorithm or format, or a MAC that does not check
// (a wrong passphrase).
std::expected<PpkKey, DecodeError> read_ppk(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace velmora::keys::detail
