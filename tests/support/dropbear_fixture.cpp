/*
 * Runs a Dropbear server on loopback for a test. Starting it makes a host key, takes the public
 * line from the tool's output and launches the daemon on a free port; a failing step returns null
 * with the reason in a shared text. Client keys go into the user's own authorized_keys, not into
 * the scratch folder, so stopping also has to take them out again.
 */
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
#include "user_authorized_keys.h"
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
    // Only a line that begins with a key type is the public key; the headings and the fingerprint
    // line are passed over. If several matched, the last would win.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("ssh-") || line.starts_with("ecdsa-")) server->host_line_ = trim(line);
    if (server->host_line_.empty()) {
        error_slot() = "no public key from dropbearkey: " + out;
        return nullptr;
    }
    server->port_ = free_loopback_port();
    // -F keeps Dropbear in the foreground, so the process started here remains the server and its
    // pid can be used to stop it. -E sends its messages to stderr instead of syslog.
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
    // Added last, after the fixed options.
    for (auto& a : options.extra_args) argv.push_back(a);
    server->pid_ = start_listening_server(argv, server->dir_ / "dropbear.log", server->port_, error_slot());
    if (server->pid_ < 0) return nullptr;
    return server;
}

void DropbearServer::stop() {
    stop_listening_server(pid_);  // the listener and the connections it forked
    remove_user_authorized_keys(authorized_);
}

DropbearServer::~DropbearServer() { stop(); }  // its keys out of authorized_keys before the base removes the folder

std::string DropbearServer::host_key_line() const { return host_line_; }

std::string DropbearServer::host_fingerprint() const {
    const auto pub = dir_ / "hostkey.pub";
    {
        // key_fingerprint works on a file, so the public line is written out first. The inner
        // block closes the stream, which puts the text on disk before it is read.
        std::ofstream out(pub);
        out << host_line_ << "\n";
    }
    return key_fingerprint(pub);
}

std::filesystem::path DropbearServer::make_client_key(const std::string& name, const std::string& passphrase,
                                                      const std::string& type) {
    // The key's comment joins its name with the scratch folder's name, which tells keys of
    // different fixtures apart.
    auto path = make_key_pair(dir_, name, passphrase, type, name + "@" + dir_.filename().string());
    // The returned entry must be kept, as stop() removes just what is listed in authorized_.
    authorized_.push_back(add_user_authorized_key(path.string() + ".pub"));
    return path;
}

}  // namespace velmora::testing
