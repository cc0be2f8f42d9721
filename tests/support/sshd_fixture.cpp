#include "sshd_fixture.h"

#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include "scratch_dir.h"

namespace velmora::testing {

namespace {

std::string& error_slot() {
    static std::string text;
    return text;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, std::string* out, const std::string& stdin_text) {
    int out_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        auto args = c_argv(argv);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    if (!stdin_text.empty()) {
        [[maybe_unused]] auto n = ::write(in_pipe[1], stdin_text.data(), stdin_text.size());
    }
    ::close(in_pipe[1]);
    std::string collected;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = std::move(collected);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

const std::string& SshdServer::last_error() { return error_slot(); }

std::unique_ptr<SshdServer> SshdServer::start(SshdOptions options) {
    if (auto problem = test_user_problem(); !problem.empty()) {
        error_slot() = problem;
        return nullptr;
    }
    std::unique_ptr<SshdServer> server(new SshdServer());
    server->dir_ = make_temp_dir("velmora-sshd");
    if (server->dir_.empty()) {
        error_slot() = "no temporary folder";
        return nullptr;
    }
    std::filesystem::permissions(server->dir_, std::filesystem::perms(0755));
    server->host_key_ = server->dir_ / ("hostkey_" + options.host_key_type);
    if (run_command({"ssh-keygen", "-q", "-t", options.host_key_type, "-N", "", "-C", "", "-f",
                     server->host_key_.string()}) != 0) {
        error_slot() = "ssh-keygen for the host key failed";
        return nullptr;
    }
    { std::ofstream keys(server->dir_ / "authorized_keys"); }
    std::filesystem::permissions(server->dir_ / "authorized_keys", std::filesystem::perms(0644));
    server->port_ = free_loopback_port();
    const auto config = server->dir_ / "sshd_config";
    {
        std::ofstream c(config);
        // sshd takes the first value of a keyword, so the extra lines come first.
        for (auto& line : options.extra_config) c << line << "\n";
        c << "ListenAddress 127.0.0.1\n"
          << "Port " << server->port_ << "\n"
          << "HostKey " << server->host_key_.string() << "\n"
          << "PidFile " << (server->dir_ / "sshd.pid").string() << "\n"
          << "AuthorizedKeysFile " << (server->dir_ / "authorized_keys").string() << "\n"
          << "StrictModes no\n"
          << "PubkeyAuthentication yes\n"
          << "PasswordAuthentication yes\n"
          << "KbdInteractiveAuthentication no\n"
          << "UsePAM no\n"
          << "PermitRootLogin yes\n";
        if (!options.sftp_subsystem.empty()) c << "Subsystem sftp " << options.sftp_subsystem << "\n";
    }
    ::mkdir("/run/sshd", 0755);
    std::string check_out;
    if (run_command({"/usr/sbin/sshd", "-t", "-f", config.string()}, &check_out) != 0) {
        error_slot() = "sshd -t rejected the configuration";
        return nullptr;
    }
    server->pid_ = start_listening_server({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()},
                                          server->dir_ / "sshd.log", server->port_, error_slot());
    if (server->pid_ < 0) return nullptr;
    return server;
}

void SshdServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

SshdServer::~SshdServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string SshdServer::host_fingerprint() const { return key_fingerprint(host_key_.string() + ".pub"); }

std::string SshdServer::host_key_line() const {
    auto line = read_file(host_key_.string() + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::filesystem::path SshdServer::make_client_key(const std::string& name, const std::string& passphrase,
                                                  const std::string& type, bool authorized) const {
    auto path = make_key_pair(dir_, name, passphrase, type, name);
    if (authorized) authorize(read_file(path.string() + ".pub"));
    return path;
}

void SshdServer::authorize(const std::string& public_line) const {
    std::ofstream keys(dir_ / "authorized_keys", std::ios::app);
    keys << public_line;
    if (public_line.empty() || public_line.back() != '\n') keys << "\n";
}

std::string SshdServer::key_user() {
    // The plain test user: the fixture's authorized_keys serves every user, and a login
    // shell of /bin/sh with a fresh home starts at once, where root's start-up files on a
    // build machine can hold a new shell for a minute.
    return password_user().name;
}

const TestUser& SshdServer::password_user() {
    // Made (and repaired) before the tests run by scripts/test-users.sh, never here: test
    // programs run in parallel and must not race each other making or removing users.
    static const TestUser user{"velmoratest", "Velmora-test-pass-42"};
    return user;
}

std::string SshdServer::test_user_problem() {
    const auto& name = password_user().name;
    const std::string remedy =
        " (run `bash scripts/test-users.sh make` as root; ctest does it through the fixture "
        "test_users)";
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return "the test user " + name + " does not exist" + remedy;
    struct stat st {};
    if (::stat(pw->pw_dir, &st) != 0) return "the home folder of " + name + " is missing" + remedy;
    if (st.st_uid != pw->pw_uid)
        return "the home folder of " + name + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to the user's uid " + std::to_string(pw->pw_uid) + remedy;
    return {};
}

}  // namespace velmora::testing
