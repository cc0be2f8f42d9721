#pragma once
// Test fixture: a real OpenSSH sshd on 127.0.0.1, started in the foreground (-D -e) on a
// free port with its own folder (host key, authorized_keys, configuration) after an
// `sshd -t` check, and stopped by its process id. Tests run as root; password logins use
// the test user that scripts/test-users.sh makes before the tests run (ctest fixture
// test_users); start() fails with a clear text when it is missing or does not fit.
//
//   auto sshd = SshdServer::start();                    // or start({.extra_config = {...}})
//   ASSERT_TRUE(sshd) << SshdServer::last_error();
//   auto key = sshd->make_client_key("id", "");         // authorized, no passphrase
//   sshd->port(); sshd->host_fingerprint();             // "SHA256:..." as ssh-keygen -lf
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

struct SshdOptions {
    // Lines of sshd_config placed before the fixture's own, so that they win (sshd takes
    // the first value of a keyword), e.g. "AllowTcpForwarding no".
    std::vector<std::string> extra_config;
    // The command of the "Subsystem sftp" line ("internal-sftp", a program's path with its
    // arguments); empty leaves the line out, so the server offers no SFTP.
    std::string sftp_subsystem = "internal-sftp";
    // Host key type given to ssh-keygen -t ("ed25519", "rsa", "ecdsa").
    std::string host_key_type = "ed25519";
};

struct TestUser {
    std::string name;
    std::string password;
};

class SshdServer {
public:
    static std::unique_ptr<SshdServer> start(SshdOptions options = {});
    static const std::string& last_error();

    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& host_key() const { return host_key_; }
    // The host key's fingerprint as `ssh-keygen -lf` prints it ("SHA256:...").
    std::string host_fingerprint() const;
    // The host key's public line ("<type> <base64> <comment>").
    std::string host_key_line() const;

    // A new client key pair in the fixture's folder whose public half is authorized;
    // returns the private key's path. An empty passphrase leaves the key unprotected.
    std::filesystem::path make_client_key(const std::string& name, const std::string& passphrase,
                                          const std::string& type = "ed25519", bool authorized = true) const;
    // Appends a public-key line to authorized_keys (read afresh on every login).
    void authorize(const std::string& public_line) const;

    // The user that key logins use: the password user, whose shell starts quickly.
    static std::string key_user();
    // The user with a password. It is made before the tests run, not by the tests.
    static const TestUser& password_user();
    // Why the test user cannot serve logins (missing, or its home folder owned by another
    // uid, which Dropbear refuses keys for); empty when it fits.
    static std::string test_user_problem();

    // Stops the server now (SIGTERM, then SIGKILL); the destructor does the same.
    void stop();

private:
    SshdServer() = default;
    std::filesystem::path dir_;
    std::filesystem::path host_key_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Runs argv (no shell) and returns its exit status; standard output into `out` when given.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& stdin_text = {});

// A fresh private folder below the temporary folder.
std::filesystem::path make_temp_dir(const std::string& prefix);

}  // namespace velmora::testing
