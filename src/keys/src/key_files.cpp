// Recognising and reading key files without their passphrase, and the key list.
#include "velmora/keys/key_files.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <locale.h>
#include <sys/stat.h>

#include "openssh_key.h"
#include "text.h"
#include "velmora/keys/private_key.h"
#include "velmora/keys/ssh_dir.h"
#include "wire.h"
#include "velmora/base/utf8.h"
#include "velmora/platform/files.h"
#include <velmora/base/texts.h>

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxKeyFileSize = 65536;
constexpr std::size_t kRecognisePrefix = 40;

bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Unicode lower-casing through the C library's UTF-8 character tables; U+0130 gets its
// full (two code point) mapping.
std::string lower_case(std::string_view text) {
    static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode(text, i);
        i += d.length;
        const char32_t cp = d.code_point;
        if (cp == 0x130) {
            out += "i\xcc\x87";
            continue;
        }
        char32_t lower = cp;
        if (utf8_locale != static_cast<locale_t>(0)) {
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
        } else if (cp < 0x80) {
            lower = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
        }
        utf8::append(out, lower);
    }
    return out;
}

std::string comparable(const fs::path& path) {
    std::string text = detail::path_text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return lower_case(text);
}

KeyInfo describe(const fs::path& path, const std::vector<std::pair<std::string, fs::path>>& pairs) {
    KeyInfo info;
    info.path = detail::path_text(path);
    info.name = detail::path_text(path.filename());
    LoadedKey loaded = load_key_file(path);
    if (loaded.public_key) {
        auto fingerprint = fingerprint_text(loaded.public_key.get());
        if (fingerprint) {
            info.kind = key_kind_text(loaded.public_key.get());
            info.fingerprint = *fingerprint;
        }
    }
    info.encrypted = loaded.encrypted;
    for (const auto& [name, key_path] : pairs) {
        if (same_path(key_path, path)) info.hosts.push_back(name);
    }
    return info;
}

}  // namespace

bool is_private_key_file(const fs::path& path) {
    if (!regular_file_at(path)) return false;
    if (path.filename().extension() == ".pub") return false;
    if (regular_file_at(pub_path(path))) return true;
    std::string text = utf8::lossy_each_byte(detail::read_prefix(path, kRecognisePrefix));
    if (text.size() <= 10) return false;
    if (text.starts_with("-----BEGIN ") && text.find("PRIVATE KEY") != std::string::npos) return true;
    return text.size() >= 20 && text.starts_with("PuTTY-User-Key-File-");
}

LoadedKey load_key_file(const fs::path& path) {
    std::string text;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) <= kMaxKeyFileSize) {
        auto read = platform::read_whole_file(path);
        if (read && utf8::valid(*read)) text = std::move(*read);
        if (read) detail::wipe(*read);
    }
    LoadedKey loaded;
    if (auto info = detail::read_openssh_key_info(text); info && info->public_key) {
        loaded.public_key = std::move(info->public_key);
        loaded.comment = std::move(info->comment);
        loaded.encrypted = info->encrypted;
        detail::wipe(text);
        return loaded;
    }
    auto decoded = decode_private_key(text, std::nullopt);
    detail::wipe(text);
    if (decoded) {
        ssh_key pub = nullptr;
        if (ssh_pki_export_privkey_to_pubkey(decoded->key.get(), &pub) == SSH_OK) loaded.public_key.reset(pub);
        loaded.comment = std::move(decoded->comment);
        return loaded;
    }
    loaded.encrypted = decoded.error().kind == DecodeError::Kind::encrypted;
    auto companion = platform::read_whole_file(pub_path(path));
    if (companion && utf8::valid(*companion)) {
        if (auto line = parse_public_key_line(*companion)) {
            loaded.public_key = std::move(line->key);
            loaded.comment = std::move(line->comment);
        }
    }
    return loaded;
}

bool same_path(const fs::path& a, const fs::path& b) { return comparable(a) == comparable(b); }

nlohmann::ordered_json to_json(const KeyInfo& info) {
    nlohmann::ordered_json j;
    j["path"] = info.path;
    j["name"] = info.name;
    j["kind"] = info.kind;
    j["fingerprint"] = info.fingerprint;
    j["encrypted"] = info.encrypted;
    j["hosts"] = info.hosts;
    return j;
}

ErrorOr<std::vector<KeyInfo>> keys_list(const std::vector<Host>& hosts) {
    std::vector<std::pair<std::string, fs::path>> pairs;
    for (const auto& host : hosts) {
        if (!host.key_path.empty()) pairs.emplace_back(host.name, expand_home(host.key_path));
    }
    auto dir = ssh_dir();
    if (!dir) return std::unexpected(dir.error());

    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        fs::path path = *dir / it->path().filename();
        if (is_private_key_file(path)) paths.push_back(std::move(path));
    }
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& [name, key_path] : pairs) {
        bool listed = std::any_of(paths.begin(), paths.end(),
                                  [&](const fs::path& p) { return same_path(p, key_path); });
        if (!listed) paths.push_back(key_path);
    }
    std::vector<KeyInfo> infos;
    infos.reserve(paths.size());
    for (const auto& path : paths) infos.push_back(describe(path, pairs));
    return infos;
}

ErrorOr<std::string> key_public(const fs::path& path) {
    auto companion = platform::read_whole_file(pub_path(path));
    if (companion && utf8::valid(*companion)) {
        std::string_view text = *companion;
        auto first = text.find_first_not_of(" \t\r\n\v\f");
        auto last = text.find_last_not_of(" \t\r\n\v\f");
        if (first != std::string_view::npos) {
            std::string trimmed(text.substr(first, last - first + 1));
            if (parse_public_key_line(trimmed)) return trimmed;
        }
    }
    LoadedKey loaded = load_key_file(path);
    if (!loaded.public_key) {
        return fail(texts::kNoPubFile(detail::path_text(path)));
    }
    return public_key_line(loaded.public_key.get(), loaded.comment);
}

}  // namespace velmora::keys
