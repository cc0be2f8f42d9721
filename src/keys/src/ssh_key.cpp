/*
 * Converts libssh keys to and from the text forms of public keys, and names, compares and
 * fingerprints them. The two import paths decode the base64 themselves first, to read the
 * algorithm name at the start of the blob, and then hand the original base64 to libssh. In the
 * other direction a line is built from the type name, the exported base64 and an optional comment.
 * Buffers that libssh allocates are copied into strings and released within the same function.
 */
#include "velmora/keys/ssh_key.h"

#include <cstring>

#include "velmora/base/base64.h"
#include "wire.h"
#include <velmora/base/texts.h>

namespace velmora::keys {

std::string key_kind_text(ssh_key key) {
    switch (ssh_key_type(key)) {
        case SSH_KEYTYPE_ED25519: return "ED25519";
        case SSH_KEYTYPE_ECDSA:
        case SSH_KEYTYPE_ECDSA_P256:
        case SSH_KEYTYPE_ECDSA_P384:
        case SSH_KEYTYPE_ECDSA_P521: return "ECDSA";
        case SSH_KEYTYPE_RSA: return "RSA";
        case SSH_KEYTYPE_DSS: return "DSA";
        // Types without a short label here, certificates among them, show their full algorithm
        // name.
        default: return key_type_name(key);
    }
}

std::string key_type_name(ssh_key key) {
    auto type = ssh_key_type(key);
    if (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521) {
        // For these types the name comes from the key itself, such as "ecdsa-sha2-nistp256"; a
        // null result falls through to the name of the type.
        const char* name = ssh_pki_key_ecdsa_name(key);
        if (name != nullptr) return name;
    }
    const char* name = ssh_key_type_to_char(type);
    return name != nullptr ? name : "unknown";
}

ErrorOr<std::string> fingerprint_text(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) {
        return fail(texts::kNoFingerprint());
    }
    // The text must be built before the next line frees the hash it reads from.
    std::string text = "SHA256:" + base64_encode({hash, len}, false);
    ssh_clean_pubkey_hash(&hash);
    return text;
}

bool same_public_key(ssh_key a, ssh_key b) {
    // A certificate and the plain key inside it differ in type, so they do not count as the same
    // key.
    return ssh_key_type(a) == ssh_key_type(b) && ssh_key_cmp(a, b, SSH_KEY_CMP_PUBLIC) == 0;
}

ErrorOr<std::string> public_key_base64(ssh_key key) {
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
        return fail(texts::kPublicKeyNotEncodable());
    }
    std::string out(b64);
    ssh_string_free_char(b64);
    return out;
}

bool is_certificate(ssh_key key) {
    switch (ssh_key_type(key)) {
        case SSH_KEYTYPE_DSS_CERT01:
        case SSH_KEYTYPE_RSA_CERT01:
        case SSH_KEYTYPE_ECDSA_P256_CERT01:
        case SSH_KEYTYPE_ECDSA_P384_CERT01:
        case SSH_KEYTYPE_ECDSA_P521_CERT01:
        case SSH_KEYTYPE_ED25519_CERT01:
        case SSH_KEYTYPE_SK_ECDSA_CERT01:
        case SSH_KEYTYPE_SK_ED25519_CERT01: return true;
        default: return false;
    }
}

ErrorOr<SshKey> public_key_from_base64(std::string_view b64) {
    auto blob = base64_decode(b64);
    if (!blob || blob->empty()) return fail(texts::kBadBase64());
    WireReader reader(*blob);
    // The caller passes no algorithm, so the type comes from the name that opens the blob.
    auto algorithm = reader.bytes();
    if (!algorithm) return fail(texts::kBadKeyBlob());
    auto type = ssh_key_type_from_name(algorithm->c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return fail(texts::kUnknownKeyType(*algorithm));
    // A string_view need not end in a null byte, which the C function below relies on; hence the
    // copy.
    std::string text(b64);
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(text.c_str(), type, &raw) != SSH_OK || raw == nullptr) {
        return fail(texts::kKindOfKeyUnreadable(*algorithm));
    }
    return SshKey(raw);
}

ErrorOr<PublicKeyLine> parse_public_key_line(std::string_view text) {
    // Trimmed first, so that a line ending cannot become part of the base64 or the comment.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    auto space = text.find(' ');
    // A leading space would mean an empty algorithm name, so it fails just like a line with a
    // single word.
    if (space == std::string_view::npos || space == 0) return fail(texts::kNoPublicKey());
    std::string algorithm(text.substr(0, space));
    std::string_view rest = text.substr(space + 1);
    auto end = rest.find(' ');
    std::string b64(rest.substr(0, end));
    // Everything after the second space is the comment, inner spaces included: "ssh-ed25519 AAAA
    // my pc" gives "my pc". Without a second space, end is npos, the base64 runs to the end of the
    // line and the comment is empty.
    std::string comment = end == std::string_view::npos ? std::string() : std::string(rest.substr(end + 1));
    auto blob = base64_decode(b64);
    if (!blob || blob->empty()) return fail(texts::kNoPublicKeyBecause(texts::kBadBase64()));
    WireReader reader(*blob);
    auto blob_type = reader.bytes();
    // The algorithm stands in the line and again inside the blob. Both must agree, because the
    // type given to libssh below is taken from the line.
    if (!blob_type || *blob_type != algorithm) {
        return fail(texts::kNoPublicKeyBecause(texts::kAlgorithmMismatch()));
    }
    auto type = ssh_key_type_from_name(algorithm.c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return fail(texts::kUnknownKeyType(algorithm));
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(b64.c_str(), type, &raw) != SSH_OK || raw == nullptr) {
        return fail(texts::kNoPublicKeyBecause(texts::kPartUnreadable(algorithm)));
    }
    return PublicKeyLine{SshKey(raw), std::move(comment)};
}

ErrorOr<std::string> public_key_line(ssh_key key, std::string_view comment) {
    auto b64 = public_key_base64(key);
    if (!b64) return std::unexpected(b64.error());
    std::string line = key_type_name(key) + " " + *b64;
    // An empty comment adds no trailing space; the line then ends with the base64.
    if (!comment.empty()) {
        line += ' ';
        line += comment;
    }
    return line;
}

}  // namespace velmora::keys
