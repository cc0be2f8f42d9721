#pragma once
// A real OpenSSH sshd on 127.0.0.1 with its own host key, configuration and authorized
// keys in a fresh folder; stopped by its process id.
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "helpers.h"

namespace velmora::keys::testing {

class SshdProcess {
public:
    SshdProcess();
    ~SshdProcess();
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string& failure() const { return failure_; }
    // "ssh-ed25519 <base64> <comment>" of the server's host key.
    std::string host_key_line() const;
    // A client key whose public half is authorized.
    const std::filesystem::path& client_key() const { return client_key_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Adds a public-key line to the authorized keys (sshd reads the file on every login).
    void authorize(const std::string& public_line) const;

private:
    TempDir dir_;
    std::filesystem::path client_key_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string failure_;
};

}  // namespace velmora::keys::testing
