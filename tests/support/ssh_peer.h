#pragma once
// One SSH server for the cases that every server must pass: a real OpenSSH sshd, a real
// Dropbear or the Python SSH server of asyncssh on 127.0.0.1 behind one interface, so that such a case is written once
// and run against each (a parameterised test over PeerKind).
//
//   auto peer = start_peer(GetParam());
//   ASSERT_TRUE(peer) << last_peer_error(GetParam());
//   auto key = peer->make_client_key("id", "");   // authorized for peer->user()
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace velmora::testing {

enum class PeerKind { openssh, dropbear, asyncssh };

class SshPeer {
public:
    virtual ~SshPeer() = default;
    virtual std::uint16_t port() const = 0;
    // The host key's public line ("<type> <base64> <comment>") and its "SHA256:..."
    // fingerprint.
    virtual std::string host_key_line() const = 0;
    virtual std::string host_fingerprint() const = 0;
    // A new client key pair whose public half is authorized for user().
    virtual std::filesystem::path make_client_key(const std::string& name, const std::string& passphrase,
                                                  const std::string& type = "ed25519") = 0;
    // The login user (the fixture's password user) and its password.
    virtual std::string user() const = 0;
    virtual std::string password() const = 0;
};

// A started server of that kind with its default options, or null (see last_peer_error).
std::unique_ptr<SshPeer> start_peer(PeerKind kind);
const std::string& last_peer_error(PeerKind kind);

// "openssh", "dropbear" or "asyncssh", for test names and messages.
std::string peer_name(PeerKind kind);
inline void PrintTo(PeerKind kind, std::ostream* os) { *os << peer_name(kind); }

}  // namespace velmora::testing
