#include "velmora/keys/host_import.h"

#include <cerrno>
#include <set>
#include <sys/stat.h>

#include "ssh_config.h"
#include "text.h"
#include "velmora/keys/ssh_dir.h"
#include "velmora/platform/os_error.h"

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

}  // namespace

ErrorOr<ImportResult> import_ssh_config(const std::vector<std::string>& existing) {
    auto dir = ssh_dir();
    if (!dir) return std::unexpected(dir.error());
    const fs::path config_path = *dir / "config";
    auto text = detail::read_file(config_path);
    if (!text) {
        if (text.error() == ENOENT) return fail("Es gibt keine SSH-Config unter " + detail::path_text(config_path) + ".");
        return fail(detail::path_text(config_path) + " nicht lesbar: " + platform::os_error_text(text.error()));
    }
    const std::string identity = default_identity(*dir);
    auto config = detail::parse_ssh_config(detail::lossy_utf8(*text), *dir);
    if (!config) return fail("SSH-Config nicht lesbar: " + config.error().message);

    std::set<std::string> seen(existing.begin(), existing.end());
    ImportResult result;
    for (const auto& block : config->blocks) {
        if (!block.is_host_block) continue;
        for (const auto& pattern : block.patterns) {
            if (pattern.negated) continue;
            if (pattern.text.find_first_of("*?") != std::string::npos) continue;
            if (!seen.insert(pattern.text).second) continue;
            auto options = detail::query_host(*config, pattern.text);
            if (!options) return fail("SSH-Config nicht lesbar: " + options.error().message);
            if (options->proxy_jump) {
                result.skipped.push_back(pattern.text);
                continue;
            }
            store::Host host;
            host.name = pattern.text;
            host.address = options->host_name.value_or(pattern.text);
            host.port = options->port.value_or(22);
            host.user = options->user.value_or("");
            host.key_path = options->identity_files.empty() ? identity
                                                            : detail::lossy_utf8(options->identity_files.front());
            result.hosts.push_back(std::move(host));
        }
    }
    return result;
}

}  // namespace velmora::keys
