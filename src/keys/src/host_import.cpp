#include "velmora/keys/host_import.h"

#include <cerrno>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ssh_config.h"
#include "ssh_tokens.h"
#include "text.h"
#include "velmora/keys/ssh_dir.h"
#include "velmora/platform/folders.h"
#include "velmora/platform/os_error.h"
#include "velmora/base/utf8.h"
#include "velmora/platform/files.h"
#include <velmora/base/texts.h>

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;

// The first of the usual key names that exists in the SSH folder, or the empty text.
std::string default_identity(const fs::path& dir) {
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        struct stat st {};
        fs::path path = dir / name;
        if (::stat(path.c_str(), &st) == 0) return detail::path_text(path);
    }
    return {};
}

std::string local_user_name() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return {};
}

std::string local_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The key path ssh would use for the host: its first IdentityFile with "~", ${NAME} and
// the %-tokens expanded; the empty text when the configuration names none.
ErrorOr<std::string> key_file(const detail::HostOptions& options, const std::string& name,
                              const detail::TokenValues& local) {
    for (const auto& path : options.identity_files) {
        if (lower(path) == "none") continue;
        detail::TokenValues values = local;
        values.remote_host = lower(options.host_name.value_or(name));
        values.remote_user = options.user.value_or(local.local_user);
        values.port = std::to_string(options.port.value_or(22));
        values.alias = name;
        values.key_alias = options.host_key_alias ? lower(*options.host_key_alias) : name;
        auto expanded = detail::expand_identity_file(path, values);
        if (!expanded) return std::unexpected(expanded.error());
        return utf8::lossy_each_byte(*expanded);
    }
    return std::string();
}

}  // namespace

ErrorOr<ImportResult> import_ssh_config(const std::vector<std::string>& existing) {
    auto dir = ssh_dir();
    if (!dir) return std::unexpected(dir.error());
    const fs::path config_path = *dir / "config";
    auto text = platform::read_whole_file(config_path);
    if (!text) {
        if (text.error() == ENOENT) return fail(texts::kNoSshConfig(detail::path_text(config_path)));
        return fail(texts::kUnreadable(detail::path_text(config_path), platform::os_error_text(text.error())));
    }
    const std::string identity = default_identity(*dir);
    auto config = detail::parse_ssh_config(utf8::lossy_each_byte(*text), *dir);
    if (!config) return fail(texts::kSshConfigUnreadable(config.error().message));

    detail::TokenValues local;
    local.local_user = local_user_name();
    if (auto home = platform::home_dir()) local.home = home->string();
    local.uid = std::to_string(::getuid());
    local.local_host = local_host_name();
    const detail::LocalUser user{local.local_user};

    std::set<std::string> seen(existing.begin(), existing.end());
    ImportResult result;
    for (const auto& pattern : detail::host_patterns(*config)) {
        if (pattern.negated) continue;
        if (pattern.text.find_first_of("*?") != std::string::npos) continue;
        if (!seen.insert(pattern.text).second) continue;
        auto options = detail::query_host(*config, pattern.text, user);
        // A host that needs a jump host or a proxy command, or whose options cannot be
        // used, is named instead of imported; the rest of the import goes on.
        if (options.proxied || !options.error.empty()) {
            result.skipped.push_back(pattern.text);
            continue;
        }
        auto key = key_file(options, pattern.text, local);
        if (!key) {
            result.skipped.push_back(pattern.text);
            continue;
        }
        Host host;
        host.name = pattern.text;
        host.address = options.host_name.value_or(pattern.text);
        host.port = options.port.value_or(22);
        host.user = options.user.value_or("");
        host.key_path = options.identity_files.empty() ? identity : *key;
        result.hosts.push_back(std::move(host));
    }
    return result;
}

}  // namespace velmora::keys
