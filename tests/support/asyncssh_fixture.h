#pragma once
// Test fixture: an SSH server written in Python (Debian's python3-asyncssh, run by
// tests/support/asyncssh_server.py) on 127.0.0.1, started on a free port with its own
// folder (host key made by ssh-keygen, authorized_keys read again at every login) and
// stopped by its process id. Shells and commands run as the fixture's password user.
//
//   auto server = AsyncsshServer::start();                  // or start({.mode = "sftp-only"})
//   ASSERT_TRUE(server) << AsyncsshServer::last_error();
//   auto key = server->make_client_key("id", "");           // authorized for user()
#include <filesystem>
#include <memory>
#include <string>

#include "loopback_server.h"

namespace velmora::testing {

struct AsyncsshOptions {
    // "full": shells with or without a pseudo-terminal, commands, SFTP, forwarding.
    // "sftp-only": refuses pseudo-terminals, shells and commands and serves only SFTP (the
    // refused session channel stays open), as a file-transfer-only account does.
    // "refuse-close": refuses the pseudo-terminal and the shell, then closes the channel
    // (SFTP is served on channels of its own).
    // "sftp-strict": "sftp-only" as ProFTPD's mod_sftp serves it: a byte sent on the
    // refused, still open channel ends the whole connection.
    std::string mode = "full";
};

class AsyncsshServer : public LoopbackServer {
public:
    static std::unique_ptr<AsyncsshServer> start(AsyncsshOptions options = {});
    static const std::string& last_error();

    std::string host_key_line() const;
    std::string host_fingerprint() const;
    std::filesystem::path make_client_key(const std::string& name, const std::string& passphrase,
                                          const std::string& type = "ed25519");
    void stop();

private:
    AsyncsshServer() = default;
    std::filesystem::path host_key_;
};

}  // namespace velmora::testing
