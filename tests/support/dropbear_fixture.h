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
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

struct DropbearOptions {
    std::string host_key_type = "ed25519";  // dropbearkey -t
    std::vector<std::string> extra_args;    // e.g. "-s" (no password logins)
};

class DropbearServer {
public:
    static std::unique_ptr<DropbearServer> start(DropbearOptions options = {});
    static const std::string& last_error();
    ~DropbearServer();
    DropbearServer(const DropbearServer&) = delete;
    DropbearServer& operator=(const DropbearServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The host key's public line ("<type> <base64> <comment>") and its "SHA256:..."
    // fingerprint.
    std::string host_key_line() const;
    std::string host_fingerprint() const;

    // A new client key pair (ssh-keygen) whose public half is authorized for user().
    std::filesystem::path make_client_key(const std::string& name, const std::string& passphrase,
                                          const std::string& type = "ed25519");
    // The login user (the fixture's password user) and its password.
    static std::string user();
    static std::string password();

    void stop();

private:
    DropbearServer() = default;
    std::filesystem::path dir_;
    std::string host_line_;
    std::vector<std::string> authorized_;  // lines this server added
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velmora::testing
