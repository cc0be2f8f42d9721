#pragma once
// Key files in the SSH folder: recognising and reading them without a passphrase, and the
// bodies of the key commands (list, public line, generate, delete).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/error.h"
#include "velmora/keys/ssh_key.h"
#include "velmora/base/host_records.h"

namespace velmora::keys {

// A regular file (links followed) not named "*.pub" that has a ".pub" companion, or whose
// first 40 bytes start a PEM private-key armour or a PuTTY key file.
bool is_private_key_file(const std::filesystem::path& path);

struct LoadedKey {
    SshKey public_key;  // null when no public half could be read
    std::string comment;
    bool encrypted = false;
};

// Reads a key file without its passphrase (files over 64 KiB only through their ".pub").
// Never fails.
LoadedKey load_key_file(const std::filesystem::path& path);

// Equal after U+FFFD replacement, backslashes turned to slashes and Unicode lower-casing.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct KeyInfo {
    std::string path;
    std::string name;
    std::string kind;
    std::string fingerprint;
    bool encrypted = false;
    std::vector<std::string> hosts;

    bool operator==(const KeyInfo&) const = default;
};
// {"path","name","kind","fingerprint","encrypted","hosts"} in this order.
nlohmann::ordered_json to_json(const KeyInfo& info);

// Command body of `keys_list`: the SSH folder's private keys in name order, then the key
// files of `hosts` not already listed, each with the names of the hosts that use it.
ErrorOr<std::vector<KeyInfo>> keys_list(const std::vector<Host>& hosts);

// Command body of `key_public`: the ".pub" line, else the line built from the key file.
ErrorOr<std::string> key_public(const std::filesystem::path& path);

// Command body of `key_generate`: a new Ed25519 key "<ssh folder>/<name>" (mode 0600,
// created exclusively, never through a link) and its ".pub"; answers the key's path.
// A non-empty passphrase protects it with aes256-ctr and bcrypt-pbkdf.
ErrorOr<std::string> key_generate(const std::string& name, const std::optional<std::string>& passphrase);

// Command body of `key_delete`: deletes a private key file and its ".pub" companion.
ErrorOr<void> key_delete(const std::filesystem::path& path);

}  // namespace velmora::keys
