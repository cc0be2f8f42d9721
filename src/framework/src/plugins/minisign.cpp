/*
 * Parses minisign public keys and signatures and checks a file or a byte buffer against them. Both
 * parsers undo an optional base64 wrapping, cut the text into lines and copy fixed byte ranges out
 * of the decoded fields. The two verify functions pass either the data itself (legacy form) or its
 * 64-byte digest (prehashed form) to check_signatures, which returns the trusted comment only
 * after both signatures hold. signed_version should be given that returned text, not the field of
 * a freshly parsed signature.
 */
#include "plugins/minisign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <sodium.h>

#include "velmora/base/base64.h"
#include "velmora/base/lines.h"

namespace velmora::framework::plugins {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The views point into `text`, so its owner must outlive them; both parsers keep `file` as a local
// for that. Blank lines at the end are dropped so that a final newline does not upset the exact
// line counts the parsers require.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out = split_lines(text);
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    return out;
}

// sodium_init gives 0 the first time, 1 when already done and -1 on failure, so calling this
// repeatedly is fine.
bool init_sodium() { return sodium_init() >= 0; }

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// When `text` is not itself a minisign file, it may be the base64 of one.
std::string unwrap_base64_file(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with(kUntrusted)) return std::string(t);
    // The decoded text counts only if it starts like a minisign file. A bare key line is valid
    // base64 too, but it decodes to binary, so it falls through and is returned as it stands.
    if (auto decoded = decode_base64(t); decoded && trim(*decoded).starts_with(kUntrusted)) return *decoded;
    return std::string(t);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

ErrorOr<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    std::string file = unwrap_base64_file(text);
    auto lines = lines_of(file);
    std::string_view key_line;
    if (lines.size() == 1 && !lines[0].starts_with(kUntrusted)) key_line = lines[0];
    else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) key_line = lines[1];
    else return fail("The updater's public key is not a minisign public key.");
    auto raw = decode_base64(key_line);
    // 2 bytes of tag, 8 of key id and 32 of key make 42. The copies below read up to that offset,
    // so the length has to be settled first.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return fail("The updater's public key is not a minisign Ed25519 public key.");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

ErrorOr<MinisignSignature> parse_minisign_signature(std::string_view text) {
    std::string file = unwrap_base64_file(text);
    auto lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("The update signature is not a minisign signature file.");
    auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 74) return fail("The update signature has a malformed signature line.");
    MinisignSignature sig;
    std::string_view alg(raw->data(), 2);
    if (alg == "Ed") sig.prehashed = false;
    else if (alg == "ED") sig.prehashed = true;
    else return fail("The update signature uses an unsupported signature algorithm.");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // Not yet verified here. The global signature covers exactly these bytes, so tidying them in
    // any way would make a good signature fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return fail("The update signature has a malformed global signature.");
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

namespace {

ErrorOr<std::string> check_signatures(std::span<const std::uint8_t> message, const MinisignSignature& sig,
                                      const MinisignPublicKey& key) {
    if (!init_sodium()) return fail("The signature library could not be initialised.");
    // Matching ids prove nothing by themselves; a mismatch gets its own message instead of the
    // general one that the file does not match.
    if (sig.key_id != key.key_id)
        return fail(
            "The update signature was made with a different key than the updater's "
            "public key.");
    if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0)
        return fail("The update signature does not match the downloaded file.");
    // The signed bytes are the 64 signature bytes and then the comment, which ties the comment to
    // this one signature: a comment copied from another release does not verify.
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0)
        return fail("The update signature's trusted comment does not verify.");
    return sig.trusted_comment;
}

}  // namespace

ErrorOr<std::string> verify_minisign_bytes(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                                           const MinisignPublicKey& key) {
    if (!init_sodium()) return fail("The signature library could not be initialised.");
    if (!sig.prehashed) return check_signatures(data, sig, key);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    return check_signatures(digest, sig, key);
}

ErrorOr<std::string> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig,
                                          const MinisignPublicKey& key) {
    if (!init_sodium()) return fail("The signature library could not be initialised.");
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("The downloaded update could not be read for its signature check.");
    // The prehashed form streams the file through the hash; the legacy form signs the file
    // itself, so it is held in memory, and only up to its bound.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> all;
    std::vector<char> buf(1 << 16);
    // A read that meets the end of the file still reports its bytes through gcount, so the last
    // short block is handled before the loop ends. A 150000-byte file arrives as 65536, 65536 and
    // 18928 bytes.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (sig.prehashed) {
            if (got > 0) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), got);
            continue;
        }
        // Tested before the append, so `all` never grows past the bound: exactly 64 MiB passes,
        // one byte more is refused.
        if (all.size() + got > kMaxLegacySignedBytes)
            return fail(
                "The update signature uses the legacy minisign form, which is only accepted for installers up to " +
                std::to_string(kMaxLegacySignedBytes >> 20) +
                " MiB. Re-sign this release with a prehashed signature (`minisign -S` without `-l`).");
        all.insert(all.end(), buf.data(), buf.data() + got);
    }
    // Reaching the end of the file does not set badbit, so only real read errors stop here;
    // without this a partly read file would go on to the check as if it were whole.
    if (in.bad()) return fail("The downloaded update could not be read for its signature check.");
    if (!sig.prehashed) return check_signatures(all, sig, key);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return check_signatures(digest, sig, key);
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        auto sep = rest.find_first_of(" \t");
        std::string_view field = rest.substr(0, sep);
        // The first field with a value wins, and an empty "version:" is passed over. From
        // "timestamp:1 version:1.4.0" the result is "1.4.0".
        if (field.starts_with(kField) && field.size() > kField.size()) return std::string(field.substr(kField.size()));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return std::nullopt;
}

}  // namespace velmora::framework::plugins
