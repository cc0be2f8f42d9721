#pragma once
// The OpenSSH private-key container ("openssh-key-v1"): reading its public half, comment
// and protection without a passphrase, and writing one (protected with aes256-ctr and
// bcrypt-pbkdf, or unprotected).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/error.h"
#include "velmora/keys/ssh_key.h"
#include "wire.h"

namespace velmora::keys::detail {

// Rounds of bcrypt-pbkdf and salt size that new protected keys use.
inline constexpr unsigned kBcryptRounds = 16;
inline constexpr std::size_t kBcryptSaltSize = 16;

struct OpenSshKeyInfo {
    SshKey public_key;    // null when the public blob is not a key libssh reads
    std::string comment;  // empty when the private section is encrypted
    bool encrypted = false;
};

// True when the text carries the OpenSSH private-key armour.
bool looks_like_openssh_key(std::string_view text);

// Parses an OpenSSH private key without decrypting it; nothing for any other text.
std::optional<OpenSshKeyInfo> read_openssh_key_info(std::string_view text);

// Encodes one key as OpenSSH private-key text with 70-column Base64 lines.
// `public_blob` is the key's public-key blob; `private_fields` the wire-encoded private
// fields that follow the algorithm name in the private section. A non-empty passphrase
// protects it with aes256-ctr and bcrypt-pbkdf (kBcryptRounds, random salt).
ErrorOr<std::string> write_openssh_private_key(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                               std::span<const std::uint8_t> private_fields, std::string_view comment,
                                               std::string_view passphrase);

}  // namespace velmora::keys::detail
