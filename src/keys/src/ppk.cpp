#include "ppk.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "openssh_key.h"
#include "velmora/base/base64.h"
#include "velmora/base/lines.h"
#include "wire.h"
#include <velmora/base/texts.h>

namespace velmora::keys::detail {
namespace {

constexpr std::string_view kPrefix = "PuTTY-User-Key-File-";
// Bounds of the key-derivation parameters a file may ask for (PuTTY writes 8 MiB, a few
// passes); anything beyond is refused rather than letting a file exhaust memory or time.
constexpr std::uint32_t kMaxArgonMemoryKiB = 1u << 20;
constexpr std::uint32_t kMaxArgonPasses = 1000;
constexpr std::uint32_t kMaxArgonLanes = 64;

DecodeError other(std::string message) { return DecodeError{DecodeError::Kind::other, std::move(message)}; }

struct Lines {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;

    explicit Lines(std::string_view text) : lines(split_lines(text)) {}
    // The value of the next line when it is "<key>: <value>".
    std::optional<std::string_view> header(std::string_view key) {
        if (pos >= lines.size()) return std::nullopt;
        std::string_view line = lines[pos];
        if (!line.starts_with(key) || line.substr(key.size(), 2) != ": ") return std::nullopt;
        ++pos;
        return line.substr(key.size() + 2);
    }
    std::optional<std::string> block(std::size_t count) {
        if (count > lines.size() - pos) return std::nullopt;
        std::string joined;
        for (std::size_t i = 0; i < count; ++i) joined += lines[pos++];
        return joined;
    }
};

std::optional<std::uint32_t> number(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
    return v;
}

std::optional<Bytes> hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t v = 0;
        auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc() || p != text.data() + i + 2) return std::nullopt;
        out.push_back(v);
    }
    return out;
}

struct Secrets {
    SecureBytes cipher_key{Bytes(32)};
    SecureBytes iv{Bytes(16)};
    SecureBytes mac_key;
};

struct Argon2Params {
    argon2_type type = Argon2_id;
    std::uint32_t memory = 0, passes = 0, lanes = 0;
    Bytes salt;
};

std::expected<Secrets, DecodeError> derive_v3(const Argon2Params& a, std::string_view passphrase, bool encrypted) {
    Secrets s;
    if (!encrypted) return s;  // an unprotected file uses an empty MAC key
    SecureBytes out(Bytes(80));
    int rc = argon2_hash(a.passes, a.memory, a.lanes, passphrase.data(), passphrase.size(), a.salt.data(),
                         a.salt.size(), out.data.data(), out.data.size(), nullptr, 0, a.type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return std::unexpected(other(std::string("Argon2: ") + argon2_error_message(rc)));
    std::copy_n(out.data.begin(), 32, s.cipher_key.data.begin());
    std::copy_n(out.data.begin() + 32, 16, s.iv.data.begin());
    s.mac_key.data.assign(out.data.begin() + 48, out.data.end());
    return s;
}

// SHA-1 over the concatenation of `parts`, into `out` (20 bytes).
bool sha1(std::initializer_list<std::string_view> parts, std::uint8_t* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::expected<Secrets, DecodeError> derive_v2(std::string_view passphrase, bool encrypted) {
    Secrets s;
    std::string_view pass = encrypted ? passphrase : std::string_view();
    SecureBytes digest(Bytes(2 * SHA_DIGEST_LENGTH));
    static constexpr char kCounters[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    bool ok = sha1({std::string_view(kCounters, 4), pass}, digest.data.data()) &&
              sha1({std::string_view(kCounters + 4, 4), pass}, digest.data.data() + SHA_DIGEST_LENGTH);
    std::copy_n(digest.data.begin(), 32, s.cipher_key.data.begin());
    s.mac_key.data.resize(SHA_DIGEST_LENGTH);
    ok = ok && sha1({"putty-private-key-file-mac-key", pass}, s.mac_key.data.data());
    if (!ok) return std::unexpected(other(texts::kPuttySha1Missing()));
    return s;
}

bool aes256_cbc_decrypt(const Secrets& s, Bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, s.cipher_key.data.data(), s.iv.data.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Rebuilds the private fields of the OpenSSH private section from PuTTY's public and
// private blobs.
std::expected<void, DecodeError> openssh_fields(std::string_view algorithm, std::span<const std::uint8_t> pub,
                                                std::span<const std::uint8_t> priv, WireWriter& out) {
    WireReader pr(pub);
    WireReader kr(priv);
    auto name = pr.bytes();
    if (!name || *name != algorithm) return std::unexpected(other(texts::kPuttyAlgorithmMismatch()));
    auto bad = [] { return std::unexpected(other(texts::kPuttyKeyDamaged())); };
    if (algorithm == "ssh-ed25519") {
        auto pk = pr.string();
        auto seed = kr.string();
        if (!pk || !seed || pk->size() != 32 || seed->size() != 32) return bad();
        out.string(*pk);
        SecureBytes both;
        both.data.reserve(64);
        both.data.insert(both.data.end(), seed->begin(), seed->end());
        both.data.insert(both.data.end(), pk->begin(), pk->end());
        out.string(both.data);
        return {};
    }
    if (algorithm.starts_with("ecdsa-sha2-")) {
        auto curve = pr.string();
        auto q = pr.string();
        auto d = kr.string();
        if (!curve || !q || !d) return bad();
        out.string(*curve);
        out.string(*q);
        out.string(*d);
        return {};
    }
    if (algorithm == "ssh-rsa") {
        auto e = pr.string();
        auto n = pr.string();
        auto d = kr.string();
        auto p = kr.string();
        auto q = kr.string();
        auto iqmp = kr.string();
        if (!e || !n || !d || !p || !q || !iqmp) return bad();
        for (auto field : {*n, *e, *d, *iqmp, *p, *q}) out.string(field);
        return {};
    }
    if (algorithm == "ssh-dss") {
        auto p = pr.string();
        auto q = pr.string();
        auto g = pr.string();
        auto y = pr.string();
        auto x = kr.string();
        if (!p || !q || !g || !y || !x) return bad();
        for (auto field : {*p, *q, *g, *y, *x}) out.string(field);
        return {};
    }
    return std::unexpected(other(texts::kPuttyKeyType(algorithm)));
}

}  // namespace

bool looks_like_ppk(std::string_view text) { return text.starts_with(kPrefix); }

std::expected<PpkKey, DecodeError> read_ppk(std::string_view text, const std::optional<std::string>& passphrase) {
    Lines lines(text);
    if (lines.lines.empty() || !lines.lines[0].starts_with(kPrefix)) {
        return std::unexpected(other(texts::kNoPuttyFile()));
    }
    std::string_view first = lines.lines[0].substr(kPrefix.size());
    auto colon = first.find(": ");
    if (colon == std::string_view::npos) return std::unexpected(other(texts::kPuttyFileDamaged()));
    std::string_view version = first.substr(0, colon);
    std::string algorithm(first.substr(colon + 2));
    if (version != "2" && version != "3") {
        return std::unexpected(other(texts::kPuttyFormat(version)));
    }
    const bool v3 = version == "3";
    lines.pos = 1;
    auto encryption = lines.header("Encryption");
    auto comment = lines.header("Comment");
    auto public_count = number(lines.header("Public-Lines"));
    if (!encryption || !comment || !public_count) return std::unexpected(other(texts::kPuttyFileDamaged()));
    auto public_b64 = lines.block(*public_count);
    if (*encryption != "none" && *encryption != "aes256-cbc") {
        return std::unexpected(other(texts::kPuttyEncryption(*encryption)));
    }
    const bool encrypted = *encryption == "aes256-cbc";

    Argon2Params argon;
    if (v3 && encrypted) {
        auto kdf = lines.header("Key-Derivation");
        auto memory = number(lines.header("Argon2-Memory"));
        auto passes = number(lines.header("Argon2-Passes"));
        auto lanes = number(lines.header("Argon2-Parallelism"));
        auto salt = lines.header("Argon2-Salt");
        if (!kdf || !memory || !passes || !lanes || !salt) return std::unexpected(other(texts::kPuttyFileDamaged()));
        if (*kdf == "Argon2id") argon.type = Argon2_id;
        else if (*kdf == "Argon2i") argon.type = Argon2_i;
        else if (*kdf == "Argon2d") argon.type = Argon2_d;
        else return std::unexpected(other(texts::kPuttyDerivation(*kdf)));
        if (*memory > kMaxArgonMemoryKiB || *passes > kMaxArgonPasses || *lanes > kMaxArgonLanes) {
            return std::unexpected(other(texts::kPuttyDerivationTooCostly()));
        }
        argon.memory = *memory;
        argon.passes = *passes;
        argon.lanes = *lanes;
        auto salt_bytes = hex(*salt);
        if (!salt_bytes) return std::unexpected(other(texts::kPuttyFileDamaged()));
        argon.salt = std::move(*salt_bytes);
    }
    auto private_count = number(lines.header("Private-Lines"));
    if (!private_count) return std::unexpected(other(texts::kPuttyFileDamaged()));
    auto private_b64 = lines.block(*private_count);
    auto mac_hex = lines.header("Private-MAC");
    if (!public_b64 || !private_b64 || !mac_hex) return std::unexpected(other(texts::kPuttyFileDamaged()));
    auto public_blob = base64_decode(*public_b64);
    auto private_blob = base64_decode(*private_b64);
    wipe(*private_b64);
    auto mac = hex(*mac_hex);
    if (!public_blob || !private_blob || !mac) return std::unexpected(other(texts::kPuttyFileDamaged()));
    SecureBytes priv(std::move(*private_blob));

    if (encrypted && !passphrase)
        return std::unexpected(DecodeError{DecodeError::Kind::encrypted, texts::kKeyEncrypted()});
    std::string_view pass = passphrase ? std::string_view(*passphrase) : std::string_view();

    std::expected<Secrets, DecodeError> secrets = v3 ? derive_v3(argon, pass, encrypted) : derive_v2(pass, encrypted);
    if (!secrets) return std::unexpected(secrets.error());
    if (encrypted) {
        if (priv.data.size() % 16 != 0 || !aes256_cbc_decrypt(*secrets, priv.data)) {
            return std::unexpected(other(texts::kPuttyFileDamaged()));
        }
    }

    WireWriter mac_data;
    mac_data.string(algorithm);
    mac_data.string(*encryption);
    mac_data.string(*comment);
    mac_data.string(*public_blob);
    mac_data.string(priv.data);
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    const EVP_MD* md = v3 ? EVP_sha256() : EVP_sha1();
    const auto& key = secrets->mac_key.data;
    static const std::uint8_t kEmpty = 0;
    if (HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), mac_data.bytes().data(),
             mac_data.bytes().size(), digest, &digest_len) == nullptr) {
        return std::unexpected(other(texts::kPuttyMacUncomputable()));
    }
    if (digest_len != mac->size() || CRYPTO_memcmp(digest, mac->data(), digest_len) != 0) {
        return std::unexpected(other(encrypted ? texts::kPuttyWrongPassphrase() : texts::kPuttyMacMismatch()));
    }

    WireWriter fields;
    auto built = openssh_fields(algorithm, *public_blob, priv.data, fields);
    if (!built) return std::unexpected(built.error());
    auto text_out = write_openssh_private_key(algorithm, *public_blob, fields.bytes(), *comment, {});
    if (!text_out) return std::unexpected(other(text_out.error().message));
    return PpkKey{std::move(*text_out), std::string(*comment)};
}

}  // namespace velmora::keys::detail
