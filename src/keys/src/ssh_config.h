#pragma once
// A reader of the OpenSSH client configuration (ssh_config(5)) that only reads: it runs no
// Match exec and no ProxyCommand and resolves nothing over the network.
//
// Reading keeps every line that decides which options apply to a host (Host, Match,
// Include with the files it names, and the options the import uses) in file order.
// Querying then walks those lines for one host name the way ssh does: a Host or Match
// line switches the following options on or off, the first value of each option wins,
// a Match line sees the options set before it, and an Include is read in the context
// around it without changing that context.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/error.h"

namespace velmora::keys::detail {

struct MatchCriterion {
    // "all", "host", "originalhost", "user", "localuser", or "never" for the criteria
    // that are never evaluated here (exec, canonical, final, tagged).
    std::string name;
    bool negated = false;
    std::string patterns;  // comma-separated pattern list
};

struct ConfigLine {
    enum class Kind { host, match, include, option };
    Kind kind = Kind::option;
    std::string where;                     // "<file> Zeile <n>", for messages
    std::string keyword;                   // option: lower-case keyword
    std::vector<std::string> args;         // host: patterns as written; option: arguments
    std::string rest;                      // option: the line after the keyword
    std::string error;                     // option: why its value cannot be used; empty when it can
    std::optional<std::uint16_t> port;     // "port": the number, also for a service name
    std::vector<MatchCriterion> criteria;  // match
    std::vector<std::size_t> files;        // include: indices into SshConfig::files, glob order
};

struct SshConfig {
    // files[0] is the configuration itself, the others the included files.
    std::vector<std::vector<ConfigLine>> files;
};

// What a query needs to know about the local side (Match localuser, default user).
struct LocalUser {
    std::string name;
};

struct HostOptions {
    std::optional<std::string> host_name;  // after %h substitution
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    std::vector<std::string> identity_files;  // as written, duplicates dropped
    std::optional<std::string> host_key_alias;
    bool proxied = false;  // a ProxyJump or ProxyCommand other than "none" applies
    std::string error;     // non-empty: an option that applies to the host cannot be used
};

struct HostPattern {
    std::string text;  // without the leading "!"
    bool negated = false;
};

// Reads the configuration text. `ssh_dir` anchors relative Include paths; "~" in them is
// the home folder. A leading UTF-8 byte-order mark is passed over in every file. Fails on
// lines whose structure cannot be read (a Host or Match line without a valid condition, an
// unclosed quote in one, an included file that exists but cannot be read, nesting too
// deep); an unusable value of an option is kept as that line's error instead.
ErrorOr<SshConfig> parse_ssh_config(std::string_view text, const std::filesystem::path& ssh_dir);

// The patterns of every Host line, included files at the place of their Include, in order.
std::vector<HostPattern> host_patterns(const SshConfig& config);

// The options that apply to `host` as ssh would determine them.
HostOptions query_host(const SshConfig& config, const std::string& host, const LocalUser& local);

// OpenSSH's wildcard match: "*" any run of characters, "?" exactly one; case counts.
bool wildcard_match(std::string_view pattern, std::string_view text);

// A comma-separated list of patterns, each maybe negated with "!": 1 when one positive
// pattern matches and no negated one does, -1 when a negated one matches, 0 otherwise.
int match_pattern_list(std::string_view text, std::string_view list, bool lower_case);

// A port as ssh reads it: a number from 1 to 65535, or a TCP service name.
std::optional<std::uint16_t> parse_port(const std::string& text);

}  // namespace velmora::keys::detail
