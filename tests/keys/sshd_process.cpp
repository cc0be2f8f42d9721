#include "sshd_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <thread>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::keys::testing {
namespace {

// A port the system just handed out on loopback.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

SshdProcess::SshdProcess() {
    const auto& d = dir_.path();
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "hostkey_ed25519").string()}).status != 0 ||
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "client").string()}).status != 0) {
        failure_ = "ssh-keygen failed";
        return;
    }
    client_key_ = d / "client";
    write_all(d / "authorized_keys", read_all(d / "client.pub"));
    ::chmod((d / "authorized_keys").c_str(), 0644);
    port_ = free_loopback_port();
    write_all(d / "sshd_config",
              "ListenAddress 127.0.0.1\n"
              "Port " + std::to_string(port_) + "\n"
              "HostKey " + (d / "hostkey_ed25519").string() + "\n"
              "PidFile " + (d / "sshd.pid").string() + "\n"
              "AuthorizedKeysFile " + (d / "authorized_keys").string() + "\n"
              "StrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication yes\n"
              "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin yes\n"
              "Subsystem sftp internal-sftp\n");
    ::mkdir("/run/sshd", 0755);
    auto checked = run({"/usr/sbin/sshd", "-t", "-f", (d / "sshd_config").string()});
    if (checked.status != 0) {
        failure_ = "sshd -t: " + checked.err;
        return;
    }
    // Started in the foreground with its log on standard error; the "Server listening"
    // line says it accepts connections.
    int err[2];
    if (::pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, err[1]);
    std::string config = (d / "sshd_config").string();
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(err[0]);
        failure_ = "sshd did not start";
        return;
    }
    std::string log;
    char buf[512];
    while (log.find("Server listening") == std::string::npos) {
        ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        log.append(buf, static_cast<std::size_t>(n));
    }
    // Keep draining the log so that sshd never blocks on a full pipe.
    if (log.find("Server listening") == std::string::npos) {
        failure_ = "sshd: " + log;
        ::close(err[0]);
        return;
    }
    std::thread([fd = err[0]] {
        char sink[512];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
}

SshdProcess::~SshdProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string SshdProcess::host_key_line() const { return trim(read_all(dir_.path() / "hostkey_ed25519.pub")); }

}  // namespace velmora::keys::testing

namespace velmora::keys::testing {

void SshdProcess::authorize(const std::string& public_line) const {
    write_all(dir_.path() / "authorized_keys", read_all(dir_.path() / "authorized_keys") + trim(public_line) + "\n");
}

}  // namespace velmora::keys::testing
