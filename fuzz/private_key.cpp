// The private-key readers (OpenSSH, PEM/PKCS#8, PuTTY) over arbitrary bytes, the way a key
// file chosen by the user reaches them. The first byte picks the passphrase: none, or a
// fixed one for PuTTY format-2 files (format 3 and the PEM and OpenSSH ciphers would spend
// each run in their key-derivation functions, whose cost the file chooses within bounds).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "openssh_key.h"
#include "ppk.h"
#include "velmora/keys/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::keys;
    if (size == 0) return 0;
    const bool with_passphrase = data[0] & 1;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::optional<std::string> passphrase;
    if (with_passphrase) {
        if (text.find("PuTTY-User-Key-File-2") == std::string_view::npos) return 0;
        passphrase = "fuzz";
    }

    auto decoded = decode_private_key(text, passphrase);
    if (decoded) {
        // A decoded key is a private key with its public half.
        if (!decoded->key || ssh_key_is_private(decoded->key.get()) != 1) std::abort();
        if (!fingerprint_text(decoded->key.get())) std::abort();
        auto line = public_key_line(decoded->key.get(), decoded->comment);
        if (!line) std::abort();
    } else if (decoded.error().kind == DecodeError::Kind::encrypted && passphrase) {
        std::abort();  // "needs a passphrase" is only ever the answer when none was passed
    }

    if (detail::looks_like_openssh_key(text)) (void)detail::read_openssh_key_info(text);
    if (detail::looks_like_ppk(text)) (void)detail::read_ppk(text, std::nullopt);
    // The same bytes as a ".pub" companion file.
    if (auto pub = parse_public_key_line(text)) (void)fingerprint_text(pub->key.get());
    return 0;
}
