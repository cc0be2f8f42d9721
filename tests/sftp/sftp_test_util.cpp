#include "sftp_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace velmora::sftp::testing {

namespace {
// The tests talk to child processes over pipes; a write to the pipe of a child that was
// killed must fail with EPIPE instead of ending the test program. (The program itself
// writes to sockets only, with MSG_NOSIGNAL.)
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace

std::string peer_program() { return std::string(VELMORA_BINARY_DIR) + "/tests/sftp/sftp_peer"; }

PipeChild::PipeChild(const std::vector<std::string>& argv, const std::string& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (pid_ < 0) throw std::runtime_error("spawn " + argv[0]);
}

void PipeChild::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

PipeChild::~PipeChild() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    kill();
}

SftpSessionPtr start_on(Runtime& rt, PipeChild& child, ClientSettings settings) {
    const int r = child.take_read_fd();
    const int w = child.take_write_fd();
    return SftpSession::start(rt.io().get_executor(), make_fd_stream(rt.io().get_executor(), r, w), settings);
}

}  // namespace velmora::sftp::testing
