#pragma once
// Detached minisign signatures (Ed25519), checked with libsodium.
//
// A public key is the two-line key file "untrusted comment: ...\n<base64>\n" (or the base64
// text of that file, or the bare key line): algorithm tag "Ed", 8-byte key id, 32-byte key.
// A signature file has four lines: an untrusted comment, the base64 of algorithm tag
// ("Ed": signature over the file itself, "ED": over its BLAKE2b-512 digest), key id and
// 64-byte signature, the "trusted comment: " line, and the base64 global signature over the
// signature bytes followed by the trusted comment. Both signatures must verify and the key
// ids must match before any part of the trusted comment is believed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/error.h"

namespace velmora::framework::plugins {

// The legacy form ("Ed") signs the file itself, and Ed25519 needs the whole message at once:
// it is checked only for files up to this size, and refused above it. The prehashed form
// ("ED") is checked as the file streams past, at any size.
inline constexpr std::uint64_t kMaxLegacySignedBytes = 64ull << 20;

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the key file's text, the base64 of that text, or the bare base64 key line.
ErrorOr<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Accepts the signature file's text or the base64 of that text.
ErrorOr<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks both signatures of `sig` over `file` against `key`. On success returns the trusted
// comment. The texts of the failures all contain the word "signature".
ErrorOr<std::string> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig,
                                          const MinisignPublicKey& key);
ErrorOr<std::string> verify_minisign_bytes(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                                           const MinisignPublicKey& key);

// The version a trusted comment states it was signed for: the value of its "version:" field
// (fields are separated by tabs or spaces). Nothing when the comment states none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Decodes standard base64 as velmora::base64_decode does, into the bytes of a text.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace velmora::framework::plugins
