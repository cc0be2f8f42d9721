#pragma once
// Test fixture: a real Dropbear server on 127.0.0.1, started in the foreground
// (dropbear -F -E) on a free port with a host key made by dropbearkey, stopped by its
// process id. Dropbear has no setting for the authorized-keys file, so key logins use the
// password user's ~/.ssh/authorized_keys; the fixture adds its keys there and takes them
// out again when it stops (under a file lock, as several servers may run at once).
//
//   auto db = DropbearServer::start();
//   ASSERT_TRUE(db) << DropbearServer::last_error();
//   auto key = db->make_client_key("id", "");   // authorized for DropbearServer::user()
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace velmora::testing {

struct DropbearOptions {
    std::string host_key_type = "ed25519";  // dropbearkey -t
    std::vector<std::string> extra_args;    // e.g. "-s" (no password logins)
};

class DropbearServer : public LoopbackServer {
public:
    static std::unique_ptr<DropbearServer> start(DropbearOptions options = {});
    static const std::string& last_error();
    ~DropbearServer();
    // The host key's public line ("<type> <base64> <comment>") and its "SHA256:..."
    // fingerprint.
    std::string host_key_line() const;
    std::string host_fingerprint() const;

    // A new client key pair (ssh-keygen) whose public half is authorized for user().
    std::filesystem::path make_client_key(const std::string& name, const std::string& passphrase,
                                          const std::string& type = "ed25519");
    void stop();

private:
    DropbearServer() = default;
    std::string host_line_;
    std::vector<std::string> authorized_;  // lines this server added
};

}  // namespace velmora::testing
