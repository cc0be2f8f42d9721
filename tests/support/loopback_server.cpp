#include "loopback_server.h"

#include "server_process.h"
#include "sshd_fixture.h"

namespace velmora::testing {

std::string LoopbackServer::user() { return SshdServer::password_user().name; }
std::string LoopbackServer::password() { return SshdServer::password_user().password; }

bool LoopbackServer::prepare(const std::string& prefix, std::string& error) {
    if (auto problem = SshdServer::test_user_problem(); !problem.empty()) {
        error = problem;
        return false;
    }
    dir_ = make_temp_dir(prefix);
    if (dir_.empty()) {
        error = "no temporary folder";
        return false;
    }
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    return true;
}

LoopbackServer::~LoopbackServer() {
    stop_listening_server(pid_);  // the server and the sessions it started
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace velmora::testing
