#pragma once
// The program's own known-hosts file ("known_hosts" in the data folder): the lookup and
// the check of a server key during the handshake, learning a trusted key, and the list
// and removal commands of the management dialog. Every call reads the file afresh.
// Appends and rewrites of the file happen under one process-wide lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/error.h"
#include "velmora/keys/ssh_key.h"

namespace velmora::keys {

// The name a server stands under: the address unchanged for port 22, else "[address]:port".
std::string known_host_name(std::string_view address, std::uint16_t port);

struct KnownKey {
    std::string type;  // the key's SSH algorithm name ("ssh-ed25519", "ssh-rsa", ...)
    SshKey key;
};

// The keys recorded for the server, in file order. A missing file gives an empty list; a
// read failure, text that is not UTF-8, or an undecodable key on a line that names the
// server is a failure (its text is untranslated).
ErrorOr<std::vector<KnownKey>> known_host_keys(const std::filesystem::path& file, std::string_view address,
                                               std::uint16_t port);

// Appends "<name> <type> <base64>\n" (with a line feed first when the file does not end in
// one), creating the file and its folder when missing.
ErrorOr<void> learn_host_key(const std::filesystem::path& file, std::string_view address, std::uint16_t port,
                             ssh_key key);

// Why a server key was refused; the connect code turns this into its ConnectError.
struct HostKeyRefusal {
    enum class Kind { unknown_host, host_changed, other };
    Kind kind = Kind::other;
    std::string fingerprint;       // unknown_host, host_changed: the offered key's
    std::vector<std::string> old;  // host_changed: the recorded keys' fingerprints, file order
    std::string message;           // other: the German text for the page
};

// The server-key check of a handshake: accepts a recorded key; learns and accepts an
// unknown key whose fingerprint equals `trust`; otherwise refuses with the verdict.
// Certificates are refused.
std::expected<void, HostKeyRefusal> check_server_key(const std::filesystem::path& file, std::string_view address,
                                                     std::uint16_t port, const std::optional<std::string>& trust,
                                                     ssh_key offered);

struct KnownHostEntry {
    std::string address;
    std::uint16_t port = 22;
    std::string kind;
    std::string fingerprint;

    bool operator==(const KnownHostEntry&) const = default;
};
// {"address","port","kind","fingerprint"} in this order.
nlohmann::ordered_json to_json(const KnownHostEntry& entry);

// One line of the file as the list shows it, or nothing for comments and unreadable lines.
std::optional<KnownHostEntry> parse_known_hosts_line(std::string_view line);

// Command body of `known_hosts_list`: the file's entries in order (missing file: empty).
// Fails with "Known-Hosts-Datei nicht lesbar: {}".
ErrorOr<std::vector<KnownHostEntry>> known_hosts_list(const std::filesystem::path& file);

// Command body of `known_host_remove`: drops every line whose host field has a comma piece
// equal to the server's name, rewriting the file atomically. Missing file: nothing written.
ErrorOr<void> known_host_remove(const std::filesystem::path& file, std::string_view address, std::uint16_t port);

}  // namespace velmora::keys
