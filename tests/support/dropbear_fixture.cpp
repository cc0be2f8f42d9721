#include "dropbear_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "sshd_fixture.h"
#include "scratch_dir.h"
#include <velmora/base/fd.h>

namespace velmora::testing {

namespace {

std::string& error_slot() {
    static std::string text;
    return text;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The user's ~/.ssh/authorized_keys, changed under an exclusive lock: `edit` gets the
// lines and returns the new ones. Dropbear reads the file at every login without a lock,
// and Dropbear tests run in parallel, so the new content goes to a sibling that is moved
// over the file: a login always reads a whole list, never one cut short mid-write.
template <typename Edit>
bool edit_authorized(Edit edit) {
    const std::string name = DropbearServer::user();
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return false;
    const std::filesystem::path ssh = std::filesystem::path(pw->pw_dir) / ".ssh";
    std::error_code ec;
    std::filesystem::create_directories(ssh, ec);
    ::chown(ssh.c_str(), pw->pw_uid, pw->pw_gid);
    ::chmod(ssh.c_str(), 0700);
    const auto file = ssh / "authorized_keys";
    velmora::Fd lock(::open((ssh / ".authorized_keys.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return false;
    ::flock(lock.get(), LOCK_EX);
    std::vector<std::string> lines;
    {
        std::istringstream in(std::filesystem::exists(file) ? read_file(file) : std::string());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    lines = edit(std::move(lines));
    std::string text;
    for (auto& l : lines) text += l + "\n";
    const auto staged = ssh / ("authorized_keys." + std::to_string(::getpid()) + ".tmp");
    bool ok = false;
    {
        velmora::Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ok = out && ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             ::fchown(out.get(), pw->pw_uid, pw->pw_gid) == 0;
    }
    ok = ok && ::rename(staged.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(staged.c_str());
    ::flock(lock.get(), LOCK_UN);
    return ok;
}

}  // namespace

const std::string& DropbearServer::last_error() { return error_slot(); }

std::unique_ptr<DropbearServer> DropbearServer::start(DropbearOptions options) {
    std::unique_ptr<DropbearServer> server(new DropbearServer());
    if (!server->prepare("velmora-dropbear", error_slot())) return nullptr;
    const auto key = server->dir_ / ("hostkey_" + options.host_key_type);
    std::string out;
    if (run_command({"dropbearkey", "-t", options.host_key_type, "-f", key.string()}, &out) != 0 ||
        run_command({"dropbearkey", "-y", "-f", key.string()}, &out) != 0) {
        error_slot() = "dropbearkey failed";
        return nullptr;
    }
    // "Public key portion is:\n<type> <base64> <comment>\nFingerprint: ..."
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("ssh-") || line.starts_with("ecdsa-")) server->host_line_ = trim(line);
    if (server->host_line_.empty()) {
        error_slot() = "no public key from dropbearkey: " + out;
        return nullptr;
    }
    server->port_ = free_loopback_port();
    std::vector<std::string> argv = {"/usr/sbin/dropbear",
                                     "-F",
                                     "-E",
                                     "-m",
                                     "-p",
                                     "127.0.0.1:" + std::to_string(server->port_),
                                     "-r",
                                     key.string(),
                                     "-P",
                                     (server->dir_ / "dropbear.pid").string()};
    for (auto& a : options.extra_args) argv.push_back(a);
    server->pid_ = start_listening_server(argv, server->dir_ / "dropbear.log", server->port_, error_slot());
    if (server->pid_ < 0) return nullptr;
    return server;
}

void DropbearServer::stop() {
    stop_listening_server(pid_);  // the listener and the connections it forked
    if (!authorized_.empty()) {
        auto mine = authorized_;
        edit_authorized([&](std::vector<std::string> lines) {
            std::erase_if(lines,
                          [&](const std::string& l) { return std::find(mine.begin(), mine.end(), l) != mine.end(); });
            return lines;
        });
        authorized_.clear();
    }
}

DropbearServer::~DropbearServer() { stop(); }  // its keys out of authorized_keys before the base removes the folder

std::string DropbearServer::host_key_line() const { return host_line_; }

std::string DropbearServer::host_fingerprint() const {
    const auto pub = dir_ / "hostkey.pub";
    {
        std::ofstream out(pub);
        out << host_line_ << "\n";
    }
    return key_fingerprint(pub);
}

std::filesystem::path DropbearServer::make_client_key(const std::string& name, const std::string& passphrase,
                                                      const std::string& type) {
    auto path = make_key_pair(dir_, name, passphrase, type, name + "@" + dir_.filename().string());
    auto line = trim(read_file(path.string() + ".pub"));
    edit_authorized([&](std::vector<std::string> lines) {
        lines.push_back(line);
        return lines;
    });
    authorized_.push_back(line);
    return path;
}

}  // namespace velmora::testing
