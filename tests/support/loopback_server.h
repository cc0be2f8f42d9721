#pragma once
// What the SSH servers other than sshd share as fixtures (Dropbear, the asyncssh server):
// a child process on 127.0.0.1 in a process group of its own, a folder of its own, logins as
// the fixture's password user, and an end that stops the process group and removes the folder.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::testing {

class LoopbackServer {
public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The login user (the fixture's password user) and its password.
    static std::string user();
    static std::string password();

protected:
    LoopbackServer() = default;
    ~LoopbackServer();
    // Checks the test user and makes the folder (readable by that user's sessions) below the
    // temporary folder; false with `error` set when either fails.
    bool prepare(const std::string& prefix, std::string& error);

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velmora::testing
