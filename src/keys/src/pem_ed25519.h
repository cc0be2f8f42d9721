#pragma once
// Ed25519 keys in PEM (PKCS#8) armour. libssh 0.10 imports them without their public half
// (it can then neither print nor use them), so they are read with OpenSSL here and handed
// to libssh as an unprotected OpenSSH private-key text instead.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::keys::detail {

// The OpenSSH text of a PEM Ed25519 key (the caller wipes it); nothing when the text is
// not a PEM Ed25519 key or does not open with the passphrase.
std::optional<std::string> pem_ed25519_as_openssh(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace velmora::keys::detail
