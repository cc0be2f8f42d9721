#include "tinyssh_fixture.h"

#include "server_process.h"
#include "user_authorized_keys.h"

namespace velmora::testing {

namespace {

std::string& error_slot() {
    static std::string text;
    return text;
}

}  // namespace

const std::string& TinysshServer::last_error() { return error_slot(); }

std::unique_ptr<TinysshServer> TinysshServer::start() {
    for (const char* tool : {"/usr/bin/tcpserver", "/usr/sbin/tinysshd", "/usr/sbin/tinysshd-makekey"}) {
        if (!std::filesystem::exists(tool)) {
            error_slot() = std::string(tool) + " is missing (bash scripts/deps.sh test installs it)";
            return nullptr;
        }
    }
    std::unique_ptr<TinysshServer> server(new TinysshServer());
    if (!server->prepare("velmora-tinyssh", error_slot())) return nullptr;
    const auto keys = server->dir_ / "keys";
    std::string out;
    if (run_command({"/usr/sbin/tinysshd-makekey", keys.string()}, &out) != 0) {
        error_slot() = "tinysshd-makekey failed: " + out;
        return nullptr;
    }
    server->port_ = free_loopback_port();
    // -R and -H: no look-ups of the peer; -l 0: no look-up of our own name.
    server->pid_ = start_listening_server({"/usr/bin/tcpserver", "-RHl0", "127.0.0.1", std::to_string(server->port_),
                                           "/usr/sbin/tinysshd", "-v", keys.string()},
                                          server->dir_ / "tinysshd.log", server->port_, error_slot());
    if (server->pid_ < 0) return nullptr;
    return server;
}

void TinysshServer::stop() {
    stop_listening_server(pid_);
    remove_user_authorized_keys(authorized_);
}

TinysshServer::~TinysshServer() { stop(); }

std::filesystem::path TinysshServer::make_client_key(const std::string& name) {
    auto path = make_key_pair(dir_, name, "", "ed25519", name + "@" + dir_.filename().string());
    authorized_.push_back(add_user_authorized_key(path.string() + ".pub"));
    return path;
}

}  // namespace velmora::testing
