#pragma once
// The options with which the benchmarks run OpenSSH's own clients (ssh, sftp) against the
// fixture's sshd: only the given key, never a question, and the host key checked against
// the given file, so that the reference tool logs in the way our client does.
#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::string> openssh_login_options(const std::filesystem::path& key,
                                                      const std::filesystem::path& known_hosts) {
    return {"-i", key.string(),
            "-o", "IdentitiesOnly=yes",
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes",
            "-o", "UserKnownHostsFile=" + known_hosts.string()};
}
