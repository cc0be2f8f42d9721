#include "openssh_key.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bcrypt_pbkdf.h"
#include "velmora/base/base64.h"
#include <velmora/base/texts.h>

namespace velmora::keys::detail {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kMagic[] = "openssh-key-v1";  // followed by its terminating zero byte

std::optional<Bytes> armoured_body(std::string_view text) {
    auto begin = text.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    auto body_start = begin + kBegin.size();
    auto end = text.find(kEnd, body_start);
    if (end == std::string_view::npos) return std::nullopt;
    return base64_decode(text.substr(body_start, end - body_start));
}

struct Container {
    std::string cipher;
    std::string kdf;
    Bytes public_blob;
    std::span<const std::uint8_t> private_section;
};

std::optional<Container> read_container(const Bytes& body) {
    if (body.size() < sizeof kMagic || std::memcmp(body.data(), kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    WireReader r(std::span<const std::uint8_t>(body).subspan(sizeof kMagic));
    Container c;
    auto cipher = r.bytes();
    auto kdf = r.bytes();
    auto kdf_options = r.string();
    auto count = r.u32();
    if (!cipher || !kdf || !kdf_options || !count || *count != 1) return std::nullopt;
    auto pub = r.string();
    auto priv = r.string();
    if (!pub || !priv) return std::nullopt;
    c.cipher = *cipher;
    c.kdf = *kdf;
    c.public_blob.assign(pub->begin(), pub->end());
    c.private_section = *priv;
    return c;
}

// Number of wire strings/mpints that follow the algorithm name in the private section.
std::optional<int> private_field_count(std::string_view algorithm) {
    if (algorithm == "ssh-ed25519") return 2;
    if (algorithm.starts_with("ecdsa-sha2-")) return 3;
    if (algorithm == "ssh-rsa") return 6;
    if (algorithm == "ssh-dss") return 5;
    return std::nullopt;
}

std::string read_comment(std::span<const std::uint8_t> section) {
    WireReader r(section);
    auto check1 = r.u32();
    auto check2 = r.u32();
    auto algorithm = r.bytes();
    if (!check1 || !check2 || *check1 != *check2 || !algorithm) return {};
    auto fields = private_field_count(*algorithm);
    if (!fields) return {};
    for (int i = 0; i < *fields; ++i) {
        if (!r.string()) return {};
    }
    auto comment = r.bytes();
    return comment ? *comment : std::string();
}

SshKey import_public_blob(std::span<const std::uint8_t> blob) {
    WireReader r(blob);
    auto algorithm = r.bytes();
    if (!algorithm) return nullptr;
    auto type = ssh_key_type_from_name(algorithm->c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
    std::string b64 = base64_encode(blob);
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(b64.c_str(), type, &raw) != SSH_OK) return nullptr;
    return SshKey(raw);
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool aes256_ctr(std::span<const std::uint8_t> key_iv, Bytes& data) {
    CipherCtx c;
    int len = 0;
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_ctr(), nullptr, key_iv.data(), key_iv.data() + 32) != 1 ||
        EVP_EncryptUpdate(c.ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
        return false;
    }
    return true;
}

}  // namespace

bool looks_like_openssh_key(std::string_view text) { return text.find(kBegin) != std::string_view::npos; }

std::optional<OpenSshKeyInfo> read_openssh_key_info(std::string_view text) {
    auto body = armoured_body(text);
    if (!body) return std::nullopt;
    SecureBytes wiped(std::move(*body));
    auto container = read_container(wiped.data);
    if (!container) return std::nullopt;
    OpenSshKeyInfo info;
    info.encrypted = container->cipher != "none";
    info.public_key = import_public_blob(container->public_blob);
    if (!info.encrypted) info.comment = read_comment(container->private_section);
    return info;
}

ErrorOr<std::string> write_openssh_private_key(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                               std::span<const std::uint8_t> private_fields, std::string_view comment,
                                               std::string_view passphrase) {
    const bool protect = !passphrase.empty();
    const std::size_t block = protect ? 16 : 8;

    std::uint32_t check = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
        return fail(texts::kNoRandom());
    }
    WireWriter section;
    section.u32(check);
    section.u32(check);
    section.string(algorithm);
    section.raw(private_fields);
    section.string(comment);
    for (std::uint8_t pad = 1; section.bytes().size() % block != 0; ++pad) section.u8(pad);

    WireWriter kdf_options;
    if (protect) {
        std::uint8_t salt[kBcryptSaltSize];
        if (RAND_bytes(salt, sizeof salt) != 1) return fail(texts::kNoRandom());
        kdf_options.string(std::span<const std::uint8_t>(salt));
        kdf_options.u32(kBcryptRounds);
        SecureBytes key_iv(Bytes(48));
        if (!bcrypt_pbkdf(as_bytes(passphrase), salt, kBcryptRounds, key_iv.data)) {
            return fail(texts::kDerivationFailed());
        }
        if (!aes256_ctr(key_iv.data, section.bytes())) return fail(texts::kEncryptionFailed());
    }

    WireWriter file;
    file.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kMagic), sizeof kMagic));
    file.string(protect ? "aes256-ctr" : "none");
    file.string(protect ? "bcrypt" : "none");
    file.string(kdf_options.bytes());
    file.u32(1);
    file.string(public_blob);
    file.string(section.bytes());

    std::string b64 = base64_encode(file.bytes());
    std::string out;
    out.reserve(b64.size() + b64.size() / 70 + 80);
    out += kBegin;
    out += '\n';
    for (std::size_t i = 0; i < b64.size(); i += 70) {
        out.append(b64, i, 70);
        out += '\n';
    }
    out += kEnd;
    out += '\n';
    wipe(b64);
    return out;
}

}  // namespace velmora::keys::detail
