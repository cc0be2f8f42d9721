#pragma once
// Test fixture: an SSH server written in Python (Debian's python3-asyncssh, run by
// tests/support/asyncssh_server.py) on 127.0.0.1, started on a free port with its own
// folder (host key made by ssh-keygen, authorized_keys read again at every login) and
// stopped by its process id. Shells and commands run as the fixture's password user.
//
//   auto server = AsyncsshServer::start();                  // or start({.mode = "sftp-only"})
//   ASSERT_TRUE(server) << AsyncsshServer::last_error();
//   auto key = server->make_client_key("id", "");           // authorized for user()
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::testing {

struct AsyncsshOptions {
    // "full": shells with or without a pseudo-terminal, commands, SFTP, forwarding.
    // "sftp-only": refuses pseudo-terminals, shells and commands and serves only SFTP (the
    // refused session channel stays open), as a file-transfer-only account does.
    // "refuse-close": refuses the pseudo-terminal and the shell, then closes the channel.
    std::string mode = "full";
};

class AsyncsshServer {
public:
    static std::unique_ptr<AsyncsshServer> start(AsyncsshOptions options = {});
    static const std::string& last_error();
    ~AsyncsshServer();
    AsyncsshServer(const AsyncsshServer&) = delete;
    AsyncsshServer& operator=(const AsyncsshServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string host_key_line() const;
    std::string host_fingerprint() const;
    std::filesystem::path make_client_key(const std::string& name, const std::string& passphrase,
                                          const std::string& type = "ed25519");
    // The login user (the fixture's password user) and its password.
    static std::string user();
    static std::string password();

    void stop();

private:
    AsyncsshServer() = default;
    std::filesystem::path dir_;
    std::filesystem::path host_key_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velmora::testing
