#pragma once
// Owning handle of a libssh key, and the key's names and fingerprint as the program shows them.
#include <memory>
#include <string>
#include <type_traits>

#include <libssh/libssh.h>

#include "velmora/base/error.h"

namespace velmora::keys {

struct SshKeyFree {
    void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
// Freeing a private key wipes its material (libssh does so when the key is released).
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// "ED25519", "ECDSA", "RSA", "DSA", otherwise the algorithm's SSH name as libssh reports it.
std::string key_kind_text(ssh_key key);

// The key's SSH algorithm name, e.g. "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa".
std::string key_type_name(ssh_key key);

// "SHA256:" followed by the unpadded standard Base64 of the SHA-256 of the public-key blob
// (the same text as `ssh-keygen -lf`).
ErrorOr<std::string> fingerprint_text(ssh_key key);

// True when both keys have the same algorithm and public key data (comments do not count).
bool same_public_key(ssh_key a, ssh_key b);

// The standard Base64 of the key's public-key blob.
ErrorOr<std::string> public_key_base64(ssh_key key);

// The public key of a Base64 public-key blob (its algorithm read from the blob).
ErrorOr<SshKey> public_key_from_base64(std::string_view b64);

// True for certificate key types (the server presented a certificate, not a plain key).
bool is_certificate(ssh_key key);

}  // namespace velmora::keys

namespace velmora::keys {

struct PublicKeyLine {
    SshKey key;
    std::string comment;
};

// Reads an OpenSSH public-key text: algorithm name, a space, the Base64 key blob, and
// optionally a space and a comment. The blob's own algorithm must match the first field.
ErrorOr<PublicKeyLine> parse_public_key_line(std::string_view text);

// "<algorithm> <base64>" and " <comment>" when the comment is not empty.
ErrorOr<std::string> public_key_line(ssh_key key, std::string_view comment);

}  // namespace velmora::keys
