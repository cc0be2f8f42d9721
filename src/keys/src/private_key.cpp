#include "velmora/keys/private_key.h"

#include "openssh_key.h"
#include "pem_ed25519.h"
#include "ppk.h"
#include "wire.h"
#include <velmora/base/texts.h>

namespace velmora::keys {
namespace {

// Whether a PEM or OpenSSH key text is protected, read from its unencrypted framing.
// Checked before libssh sees the text: without a passphrase, OpenSSL would otherwise ask
// for one on the controlling terminal.
bool is_protected(std::string_view text) {
    if (detail::looks_like_openssh_key(text)) {
        auto info = detail::read_openssh_key_info(text);
        return info && info->encrypted;
    }
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

std::expected<DecodedKey, DecodeError> import_with_libssh(const std::string& text, const char* passphrase,
                                                          bool with_passphrase) {
    ssh_key raw = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &raw) != SSH_OK || raw == nullptr) {
        return std::unexpected(DecodeError{DecodeError::Kind::other, with_passphrase
                                                                         ? texts::kWrongPassphraseOrUnreadable()
                                                                         : texts::kNoReadablePrivateKey()});
    }
    return DecodedKey{SshKey(raw), {}};
}

}  // namespace

std::expected<DecodedKey, DecodeError> decode_private_key(std::string_view text,
                                                          const std::optional<std::string>& passphrase) {
    if (detail::looks_like_ppk(text)) {
        auto ppk = detail::read_ppk(text, passphrase);
        if (!ppk) return std::unexpected(ppk.error());
        auto decoded = import_with_libssh(ppk->openssh_text, "", false);
        detail::wipe(ppk->openssh_text);
        if (!decoded) return decoded;
        decoded->comment = std::move(ppk->comment);
        return decoded;
    }
    if (!passphrase && is_protected(text)) {
        return std::unexpected(DecodeError{DecodeError::Kind::encrypted, texts::kKeyEncrypted()});
    }
    if (!detail::looks_like_openssh_key(text)) {
        if (auto converted = detail::pem_ed25519_as_openssh(text, passphrase)) {
            auto decoded = import_with_libssh(*converted, "", false);
            detail::wipe(*converted);
            return decoded;
        }
    }
    std::string copy(text);
    // An empty passphrase stands for "none" towards libssh and keeps OpenSSL from prompting.
    auto decoded = import_with_libssh(copy, passphrase ? passphrase->c_str() : "", passphrase.has_value());
    detail::wipe(copy);
    if (!decoded) return decoded;
    if (auto info = detail::read_openssh_key_info(text)) decoded->comment = std::move(info->comment);
    return decoded;
}

}  // namespace velmora::keys
