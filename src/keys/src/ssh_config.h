#pragma once
// A reader of the OpenSSH client configuration that only reads: it evaluates no Match exec,
// runs no ProxyCommand and resolves nothing over the network. It keeps the host blocks
// with their patterns and options, follows Include (relative to the SSH folder), and
// answers the options that apply to one host name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/error.h"

namespace velmora::keys::detail {

struct HostPattern {
    std::string text;  // without the leading "!"
    bool negated = false;
};

struct ConfigBlock {
    // Host patterns of a "Host" block; a block before the first Host line, or "Match all",
    // has the single pattern "*". A Match block with other criteria never applies.
    std::vector<HostPattern> patterns;
    bool is_host_block = true;  // false for Match blocks
    bool never_applies = false;
    // Options in file order, keyword lower-cased, arguments unquoted.
    std::vector<std::pair<std::string, std::vector<std::string>>> options;
};

struct SshConfig {
    std::vector<ConfigBlock> blocks;
};

struct HostOptions {
    std::optional<std::string> host_name;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    std::vector<std::string> identity_files;
    bool proxy_jump = false;
};

// Parses the configuration text; `ssh_dir` resolves relative Include paths. A failure
// comes with a message naming the line.
ErrorOr<SshConfig> parse_ssh_config(std::string_view text, const std::filesystem::path& ssh_dir);

// The options for `host`: every applying block in file order, first value of each option
// winning; IdentityFile values accumulate. A block in which a negated pattern matches does
// not apply.
ErrorOr<HostOptions> query_host(const SshConfig& config, const std::string& host);

// OpenSSH's wildcard match: "*" any run of characters, "?" exactly one.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace velmora::keys::detail
