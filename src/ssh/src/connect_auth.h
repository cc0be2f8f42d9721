#pragma once
// Authentication of a connect: the key with the method publickey, or (without a key) the
// method none and then the password. Runs on the owner thread in blocking mode.
#include <chrono>
#include <optional>
#include <string>

#include <libssh/libssh.h>

#include <velmora/ssh/connect.h>

namespace velmora::ssh {

std::optional<ConnectError> authenticate(ssh_session session, const store::Host& host,
                                         ssh_key key, const std::optional<std::string>& secret,
                                         std::chrono::steady_clock::time_point deadline);

// The server's remaining methods as the password-refusal text lists them.
std::string method_names(int methods);

}  // namespace velmora::ssh
