#pragma once
// Authentication of a connect: the key with the method publickey, or (without a key) the
// method none and then the password. Runs on the owner thread in blocking mode.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include <velmora/ssh/connect.h>

namespace velmora::ssh {

// The answer of a connect stage that hands nothing on but may fail.
using StageDone = std::expected<void, ConnectError>;

StageDone authenticate(ssh_session session, const Host& host, ssh_key key, const std::optional<std::string>& secret,
                       std::chrono::steady_clock::time_point deadline);

// The server's remaining methods as the password-refusal text lists them.
std::string method_names(int methods);

}  // namespace velmora::ssh
