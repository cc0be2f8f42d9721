// The OpenSSH client-configuration reader over arbitrary text, used the way host import
// uses it: every concrete host name of a Host line is looked up (Match, Include scopes,
// ProxyJump/ProxyCommand) and its IdentityFile paths are expanded. Include works inside a
// private SSH folder holding a few small files; an input whose Include could reach outside
// it (an absolute path, "~" or ".." in an input that mentions Include) is passed over, so
// that the run never reads the machine's own files.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "ssh_config.h"
#include "ssh_tokens.h"

namespace {

namespace fs = std::filesystem;

// A private home folder for the run, removed at exit (the path outlives static destruction).
const fs::path& ssh_dir() {
    static const fs::path* dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path home = base / ("velmora-fuzz-ssh-config-" + std::to_string(::getpid()));
        fs::path ssh = home / ".ssh";
        fs::create_directories(ssh / "config.d");
        auto put = [&](const fs::path& path, std::string_view content) {
            std::ofstream(path, std::ios::binary) << content;
        };
        put(ssh / "config.d" / "work", "Host work\n  HostName work.example\n  Port 2200\n  User me\n");
        put(ssh / "config.d" / "jump", "Host behind\n  ProxyJump work\n");
        put(ssh / "self", "Include self\n");
        put(ssh / "bad", "Host\n");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(ssh_dir().parent_path(), ec);
        });
        return new fs::path(ssh);
    }();
    return *dir;
}

bool may_leave_folder(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("include") == std::string::npos) return false;
    if (lower.find('~') != std::string::npos || lower.find("..") != std::string::npos) return true;
    // An absolute path: a "/" that starts a word.
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (lower[i] == '/' &&
            (i == 0 || std::string_view(" \t\"=\r\n\f\v").find(lower[i - 1]) != std::string_view::npos)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::keys::detail;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (may_leave_folder(text)) return 0;
    auto config = parse_ssh_config(text, ssh_dir());
    if (!config) return 0;
    const LocalUser local{"fuzzer"};
    TokenValues values{"/home/fuzzer", "fuzzer", "1000", "box.example", "", "", "22", "", ""};
    for (const auto& pattern : host_patterns(*config)) {
        if (pattern.negated || pattern.text.find_first_of("*?") != std::string::npos) continue;
        // A concrete name always matches itself.
        if (!wildcard_match(pattern.text, pattern.text)) std::abort();
        auto options = query_host(*config, pattern.text, local);
        if (!options.error.empty()) continue;
        values.remote_host = options.host_name.value_or(pattern.text);
        values.remote_user = options.user.value_or(local.name);
        values.alias = values.key_alias = pattern.text;
        for (const auto& path : options.identity_files) (void)expand_identity_file(path, values);
    }
    return 0;
}
