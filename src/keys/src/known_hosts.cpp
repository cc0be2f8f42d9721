// The program's known-hosts file: lookup, the handshake check, learning and the two
// commands of the management dialog.
#include "velmora/keys/known_hosts.h"

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "text.h"
#include "velmora/platform/files.h"
#include "velmora/platform/os_error.h"
#include "wire.h"
#include "velmora/base/base64.h"
#include "velmora/base/fd.h"
#include "velmora/base/lines.h"
#include "velmora/base/utf8.h"
#include <velmora/base/texts.h>

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;

// Serialises every append to and rewrite of a known-hosts file in this process, so that a
// key learned during a removal is never lost between the removal's read and its save.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// "|1|<base64 salt>|<base64 HMAC-SHA1(salt, name)>" as OpenSSH's hashed names are written.
bool hashed_name_matches(std::string_view entry, std::string_view name) {
    if (!entry.starts_with("|1|")) return false;
    entry.remove_prefix(3);
    auto bar = entry.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = base64_decode(entry.substr(0, bar));
    auto hash = base64_decode(entry.substr(bar + 1));
    if (!salt || !hash || salt->empty() || hash->size() != 20) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &len) == nullptr) {
        return false;
    }
    return len == hash->size() && CRYPTO_memcmp(digest, hash->data(), len) == 0;
}

bool names_server(std::string_view host_field, std::string_view name) {
    for (auto piece : split(host_field, ',')) {
        if (piece == name || hashed_name_matches(piece, name)) return true;
    }
    return false;
}

// The file as UTF-8 text; nothing (no error) when it does not exist.
ErrorOr<std::optional<std::string>> read_text(const fs::path& file) {
    auto text = platform::read_whole_file(file);
    if (!text) {
        if (text.error() == ENOENT) return std::optional<std::string>();
        return fail(platform::os_error_text(text.error()));
    }
    if (!utf8::valid(*text)) return fail(texts::kNotUtf8());
    return std::optional<std::string>(std::move(*text));
}

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    unsigned value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string known_host_name(std::string_view address, std::uint16_t port) {
    if (port == 22) return std::string(address);
    return "[" + std::string(address) + "]:" + std::to_string(port);
}

ErrorOr<std::vector<KnownKey>> known_host_keys(const fs::path& file, std::string_view address, std::uint16_t port) {
    const std::string name = known_host_name(address, port);
    std::vector<KnownKey> keys;
    auto text = platform::read_whole_file(file);
    if (!text) {
        // A file that cannot be opened (missing among other reasons) records no key.
        if (text.error() == ENOENT || text.error() == EACCES || text.error() == ENOTDIR) return keys;
        return fail(platform::os_error_text(text.error()));
    }
    if (!utf8::valid(*text)) return fail(texts::kNotUtf8());
    std::size_t number = 0;
    for (auto line : split_lines(*text)) {
        ++number;
        if (line.starts_with('#')) continue;
        auto fields = split(line, ' ');
        if (fields.size() < 3 || !names_server(fields[0], name)) continue;
        auto key = public_key_from_base64(fields[2]);
        if (!key) return fail(texts::kKnownHostsLine(number, key.error().message));
        std::string type = key_type_name(key->get());
        keys.push_back(KnownKey{std::move(type), std::move(*key)});
    }
    return keys;
}

ErrorOr<void> learn_host_key(const fs::path& file, std::string_view address, std::uint16_t port, ssh_key key) {
    auto b64 = public_key_base64(key);
    if (!b64) return std::unexpected(b64.error());
    std::string line = known_host_name(address, port) + " " + key_type_name(key) + " " + *b64 + "\n";

    std::lock_guard lock(file_mutex());
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    const Fd owned(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!owned) return fail(platform::os_error_text(errno));
    const int fd = owned.get();
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_size > 0) {
        char last = '\n';
        ok = ::pread(fd, &last, 1, st.st_size - 1) == 1;
        if (ok && last != '\n') line.insert(line.begin(), '\n');
    }
    std::string_view rest = line;
    while (ok && !rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ok) ok = ::fsync(fd) == 0;
    if (!ok) return fail(platform::os_error_text(errno));
    return {};
}

std::expected<void, HostKeyRefusal> check_server_key(const fs::path& file, std::string_view address, std::uint16_t port,
                                                     const std::optional<std::string>& trust, ssh_key offered) {
    using Kind = HostKeyRefusal::Kind;
    auto other = [](std::string message) {
        return std::unexpected(HostKeyRefusal{Kind::other, {}, {}, std::move(message)});
    };
    if (is_certificate(offered)) {
        return other(texts::kCertificateHostKey());
    }
    auto fingerprint = fingerprint_text(offered);
    if (!fingerprint) return other(texts::kKnownHostsUnreadable(fingerprint.error().message));
    auto known = known_host_keys(file, address, port);
    if (!known) return other(texts::kKnownHostsUnreadable(known.error().message));
    for (const auto& entry : *known) {
        if (same_public_key(entry.key.get(), offered)) return {};
    }
    if (known->empty()) {
        if (trust && *trust == *fingerprint) {
            auto learned = learn_host_key(file, address, port, offered);
            if (!learned) return other(texts::kKnownHostsUnwritable(learned.error().message));
            return {};
        }
        return std::unexpected(HostKeyRefusal{Kind::unknown_host, *fingerprint, {}, {}});
    }
    HostKeyRefusal changed{Kind::host_changed, *fingerprint, {}, {}};
    for (const auto& entry : *known) {
        auto old = fingerprint_text(entry.key.get());
        changed.old.push_back(old ? *old : std::string());
    }
    return std::unexpected(std::move(changed));
}

nlohmann::ordered_json to_json(const KnownHostEntry& entry) {
    nlohmann::ordered_json j;
    j["address"] = entry.address;
    j["port"] = entry.port;
    j["kind"] = entry.kind;
    j["fingerprint"] = entry.fingerprint;
    return j;
}

std::optional<KnownHostEntry> parse_known_hosts_line(std::string_view line) {
    if (line.starts_with('#')) return std::nullopt;
    for (auto space = line.find(' '); space != std::string_view::npos; space = line.find(' ', space + 1)) {
        auto parsed = parse_public_key_line(line.substr(space + 1));
        if (!parsed) continue;
        std::string_view host = line.substr(0, space);
        KnownHostEntry entry;
        entry.address = std::string(host);
        if (host.starts_with('[')) {
            auto close = host.find("]:");
            if (close != std::string_view::npos) {
                auto port = read_port(host.substr(close + 2));
                if (!port) return std::nullopt;
                entry.address = std::string(host.substr(1, close - 1));
                entry.port = *port;
            }
        }
        entry.kind = key_kind_text(parsed->key.get());
        auto fingerprint = fingerprint_text(parsed->key.get());
        if (!fingerprint) return std::nullopt;
        entry.fingerprint = std::move(*fingerprint);
        return entry;
    }
    return std::nullopt;
}

ErrorOr<std::vector<KnownHostEntry>> known_hosts_list(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return fail(texts::kKnownHostsUnreadable(text.error().message));
    std::vector<KnownHostEntry> entries;
    if (!*text) return entries;
    for (auto line : split_lines(**text)) {
        if (auto entry = parse_known_hosts_line(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

ErrorOr<void> known_host_remove(const fs::path& file, std::string_view address, std::uint16_t port) {
    const std::string name = known_host_name(address, port);
    std::lock_guard lock(file_mutex());
    auto text = read_text(file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return {};
    std::string kept;
    kept.reserve((*text)->size());
    for (auto line : split_lines(**text)) {
        std::string_view host_field = line.substr(0, line.find(' '));
        bool drop = false;
        for (auto piece : split(host_field, ',')) drop = drop || piece == name;
        if (drop) continue;
        kept.append(line);
        kept += '\n';
    }
    return platform::save_atomically(file, kept);
}

}  // namespace velmora::keys
