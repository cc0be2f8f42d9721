#include "ssh_peer.h"

#include "asyncssh_fixture.h"
#include "dropbear_fixture.h"
#include "sshd_fixture.h"

namespace velmora::testing {
namespace {

// Forwards a peer's questions to the server it owns; the subclasses name its accounts.
template <class Server>
class ServerPeer : public SshPeer {
public:
    explicit ServerPeer(std::unique_ptr<Server> server) : server_(std::move(server)) {}
    std::uint16_t port() const override { return server_->port(); }
    std::string host_key_line() const override { return server_->host_key_line(); }
    std::string host_fingerprint() const override { return server_->host_fingerprint(); }
    std::filesystem::path make_client_key(const std::string& name, const std::string& passphrase,
                                          const std::string& type) override {
        return server_->make_client_key(name, passphrase, type);
    }

private:
    std::unique_ptr<Server> server_;
};

class OpenSshPeer final : public ServerPeer<SshdServer> {
public:
    using ServerPeer::ServerPeer;
    std::string user() const override { return SshdServer::key_user(); }
    std::string password() const override { return SshdServer::password_user().password; }
};

// Dropbear and the asyncssh server: logins as the password user (LoopbackServer).
template <class Server>
class LoopbackPeer final : public ServerPeer<Server> {
public:
    using ServerPeer<Server>::ServerPeer;
    std::string user() const override { return LoopbackServer::user(); }
    std::string password() const override { return LoopbackServer::password(); }
};

}  // namespace

std::unique_ptr<SshPeer> start_peer(PeerKind kind) {
    if (kind == PeerKind::openssh) {
        auto server = SshdServer::start();
        if (!server) return nullptr;
        return std::make_unique<OpenSshPeer>(std::move(server));
    }
    if (kind == PeerKind::asyncssh) {
        auto server = AsyncsshServer::start();
        if (!server) return nullptr;
        return std::make_unique<LoopbackPeer<AsyncsshServer>>(std::move(server));
    }
    auto server = DropbearServer::start();
    if (!server) return nullptr;
    return std::make_unique<LoopbackPeer<DropbearServer>>(std::move(server));
}

const std::string& last_peer_error(PeerKind kind) {
    switch (kind) {
        case PeerKind::openssh: return SshdServer::last_error();
        case PeerKind::asyncssh: return AsyncsshServer::last_error();
        case PeerKind::dropbear: break;
    }
    return DropbearServer::last_error();
}

std::string peer_name(PeerKind kind) {
    switch (kind) {
        case PeerKind::openssh: return "openssh";
        case PeerKind::asyncssh: return "asyncssh";
        case PeerKind::dropbear: break;
    }
    return "dropbear";
}

}  // namespace velmora::testing
