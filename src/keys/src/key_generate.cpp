// Creating a new Ed25519 key pair in the SSH folder, and deleting a key pair.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "openssh_key.h"
#include "text.h"
#include "velmora/keys/key_files.h"
#include "velmora/keys/ssh_dir.h"
#include "velmora/platform/os_error.h"
#include "wire.h"
#include "velmora/base/base64.h"
#include "velmora/base/fd.h"
#include "velmora/base/utf8.h"
#include <velmora/base/texts.h>

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using detail::path_text;

std::string trim_white_space(std::string_view s) { return std::string(utf8::trim_space(s)); }

bool allowed_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates the file exclusively (never following a link, never replacing anything) and
// writes `bytes`; a file this call created is removed again when writing fails.
ErrorOr<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(platform::os_error_text(errno));
    bool ok = true;
    while (ok && !bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ok) ok = ::fsync(fd.get()) == 0;
    int err = errno;
    if (fd.close() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        return fail(platform::os_error_text(err));
    }
    return {};
}

// Creates the SSH folder (0700) and its missing parents.
ErrorOr<void> ensure_ssh_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return fail(platform::os_error_text(ec.value()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::os_error_text(errno));
    return {};
}

struct Ed25519Pair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];  // seed followed by the public key
    ~Ed25519Pair() { sodium_memzero(sk, sizeof sk); }
};

}  // namespace

ErrorOr<std::string> key_generate(const std::string& raw_name, const std::optional<std::string>& passphrase) {
    auto dir = ssh_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::string name = trim_white_space(raw_name);
    if (name.empty() || name.starts_with('.') ||
        !std::all_of(name.begin(), name.end(), [](char c) { return allowed_name_char(c); })) {
        return fail(texts::kBadKeyName());
    }
    if (name.ends_with(".pub") || name == "config" || name == "known_hosts" || name == "authorized_keys") {
        return fail(texts::kKeyNameNotAllowed(name));
    }
    const fs::path key_path = *dir / name;
    const fs::path public_path = pub_path(key_path);
    if (entry_exists(key_path) || entry_exists(public_path)) {
        return fail(texts::kKeyExists(path_text(key_path)));
    }

    if (sodium_init() < 0) return fail(texts::kKeyNotMade(texts::kNoRandom()));
    Ed25519Pair pair;
    if (crypto_sign_keypair(pair.pk, pair.sk) != 0) return fail(texts::kKeyNotMade(texts::kEd25519Failed()));

    detail::WireWriter public_blob;
    public_blob.string("ssh-ed25519");
    public_blob.string(std::span<const std::uint8_t>(pair.pk));
    detail::WireWriter private_fields;
    private_fields.string(std::span<const std::uint8_t>(pair.pk));
    private_fields.string(std::span<const std::uint8_t>(pair.sk));

    const std::string_view pass = passphrase ? std::string_view(*passphrase) : std::string_view();
    auto private_text = detail::write_openssh_private_key("ssh-ed25519", public_blob.bytes(), private_fields.bytes(),
                                                          name, pass);
    if (!private_text) return fail(texts::kKeyNotMade(private_text.error().message));
    const std::string public_line = "ssh-ed25519 " + base64_encode(public_blob.bytes()) + " " + name + "\n";

    auto dir_made = ensure_ssh_dir(*dir);
    if (!dir_made) {
        detail::wipe(*private_text);
        return fail(texts::kNotWritten(path_text(key_path), dir_made.error().message));
    }
    auto written = write_new_file(key_path, *private_text, 0600);
    detail::wipe(*private_text);
    if (!written) return fail(texts::kNotWritten(path_text(key_path), written.error().message));
    auto public_written = write_new_file(public_path, public_line, 0644);
    if (!public_written) {
        ::unlink(key_path.c_str());
        return fail(texts::kNotWritten(path_text(public_path), public_written.error().message));
    }
    return path_text(key_path);
}

ErrorOr<void> key_delete(const fs::path& path) {
    if (!is_private_key_file(path)) {
        return fail(texts::kNotAPrivateKeyKept(path_text(path)));
    }
    if (::unlink(path.c_str()) != 0) return fail(texts::kDeleteFailed(platform::os_error_text(errno)));
    if (::unlink(pub_path(path).c_str()) != 0 && errno != ENOENT) {
        return fail(texts::kDeleteFailed(platform::os_error_text(errno)));
    }
    return {};
}

}  // namespace velmora::keys
