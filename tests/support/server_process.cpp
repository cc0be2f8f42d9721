#include "server_process.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include "scratch_dir.h"
#include "sshd_fixture.h"

#include <velmora/base/fd.h>

namespace velmora::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

std::uint16_t free_loopback_port() {
    const Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    auto addr = loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool loopback_accepts(std::uint16_t port) {
    const Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    auto addr = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

pid_t start_listening_server(const std::vector<std::string>& argv, const std::filesystem::path& log, std::uint16_t port,
                             std::string& error) {
    const std::string name = std::filesystem::path(argv.at(0)).filename().string();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(devnull, 0);
        ::dup2(logfd, 1);
        ::dup2(logfd, 2);
        ::setpgid(0, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Wait until it listens (a start-up wait, not a timed assertion).
    for (int i = 0; i < 500; ++i) {
        if (loopback_accepts(port)) return pid;
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            error = name + " exited: " + read_file(log);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = name + " did not start listening";
    return -1;
}

void stop_listening_server(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        int status;
        gone = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::filesystem::path make_key_pair(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& passphrase, const std::string& type,
                                    const std::string& comment) {
    auto path = dir / name;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.string() + ".pub", ec);
    run_command({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", comment, "-f", path.string()});
    return path;
}

std::string key_fingerprint(const std::filesystem::path& public_key) {
    std::string out;
    run_command({"ssh-keygen", "-lf", public_key.string()}, &out);
    // "256 SHA256:xxxx comment (ED25519)"
    std::istringstream in(out);
    std::string bits, fingerprint;
    in >> bits >> fingerprint;
    return fingerprint;
}

}  // namespace velmora::testing
