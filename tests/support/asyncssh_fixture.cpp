/*
 * Prepares and starts a Python SSH server for a test. The start sequence makes the folder, a host
 * key and an empty authorized_keys, picks a free port and then launches the script. A failing step
 * returns null and leaves its reason in one shared text, so it has to be read before another start
 * overwrites it. Client keys can be added while the server runs.
 */
#include "asyncssh_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "scratch_dir.h"
#include "server_process.h"
#include "sshd_fixture.h"

namespace velmora::testing {

namespace {

std::string& error_slot() {
    static std::string text;
    return text;
}

}  // namespace

const std::string& AsyncsshServer::last_error() { return error_slot(); }

std::unique_ptr<AsyncsshServer> AsyncsshServer::start(AsyncsshOptions options) {
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<AsyncsshServer> server(new AsyncsshServer());
    if (!server->prepare("velmora-asyncssh", error_slot())) return nullptr;
    server->host_key_ = server->dir_ / "hostkey_ed25519";
    // The empty -N gives the key no passphrase, so ssh-keygen does not prompt and the server can
    // load it unattended.
    if (run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", server->host_key_.string()}) != 0) {
        error_slot() = "ssh-keygen for the host key failed";
        return nullptr;
    }
    { std::ofstream keys(server->dir_ / "authorized_keys"); }
    server->port_ = free_loopback_port();
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/support/asyncssh_server.py";
    server->pid_ = start_listening_server(
        {"/usr/bin/python3", script, "--port", std::to_string(server->port_), "--host-key", server->host_key_.string(),
         "--authorized-keys", (server->dir_ / "authorized_keys").string(), "--user", user(), "--password", password(),
         "--mode", options.mode},
        server->dir_ / "asyncssh.log", server->port_, error_slot());
    if (server->pid_ < 0) return nullptr;
    return server;
}

void AsyncsshServer::stop() { stop_listening_server(pid_); }  // the server and the shells it started

// The .pub file ends with a newline, which is stripped so the line can be compared directly.
std::string AsyncsshServer::host_key_line() const {
    auto line = read_file(host_key_.string() + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string AsyncsshServer::host_fingerprint() const { return key_fingerprint(host_key_.string() + ".pub"); }

std::filesystem::path AsyncsshServer::make_client_key(const std::string& name, const std::string& passphrase,
                                                      const std::string& type) {
    auto path = make_key_pair(dir_, name, passphrase, type, name);
    // Appending keeps the keys made earlier authorised.
    std::ofstream keys(dir_ / "authorized_keys", std::ios::app);
    keys << read_file(path.string() + ".pub");
    return path;
}

}  // namespace velmora::testing
