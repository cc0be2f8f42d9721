#pragma once
// Test fixture: tinysshd (Debian tinysshd) on 127.0.0.1, run for each connection by
// tcpserver (Debian ucspi-tcp) on a free port, with host keys made by tinysshd-makekey, and
// stopped with its process group. tinysshd has no setting for the authorized-keys file, so
// key logins use the password user's ~/.ssh/authorized_keys, as with Dropbear. tinysshd
// answers the "keepalive@openssh.com" request with SSH_MSG_UNIMPLEMENTED.
//
//   auto tiny = TinysshServer::start();
//   ASSERT_TRUE(tiny) << TinysshServer::last_error();
//   auto key = tiny->make_client_key("id");   // authorized for TinysshServer::user()
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace velmora::testing {

class TinysshServer : public LoopbackServer {
public:
    static std::unique_ptr<TinysshServer> start();
    static const std::string& last_error();
    ~TinysshServer();

    // A new client key pair (ssh-keygen, ed25519, no passphrase) authorized for user().
    std::filesystem::path make_client_key(const std::string& name);
    void stop();

private:
    TinysshServer() = default;
    std::vector<std::string> authorized_;  // lines this server added
};

}  // namespace velmora::testing
