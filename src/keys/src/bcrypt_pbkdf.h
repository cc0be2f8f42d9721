#pragma once
// bcrypt-pbkdf, the key-derivation function of protected OpenSSH private keys: PBKDF2-like
// rounds over a bcrypt-style hash built on the Eksblowfish key schedule, with the output
// bytes interleaved across blocks.
#include <cstdint>
#include <span>

namespace velmora::keys::detail {

// Fills `out` (1 to 1024 bytes) from the passphrase and salt; false for bad parameters.
bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out);

}  // namespace velmora::keys::detail
