/*
 * Helps fault tests check for leaked threads and descriptors, read values from text and /proc, and
 * run an SSH server behind a TCP proxy. Resource counts come from /proc/self and are polled until
 * they fall back to a baseline the caller took earlier. For the server, start() must succeed
 * before host() or open(), since both use the server and proxy it creates. When start() or open()
 * fails, it returns false and leaves the reason in error.
 */
#include "fault_support.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include "scratch_dir.h"

namespace velmora::ssh::testing {

namespace {
// An unreadable directory counts as 0 and an error midway ends the count early; neither throws.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}
}  // namespace

// The count includes the descriptor that the directory walk itself holds open, which cancels out
// when two results are compared.
std::size_t open_fds() { return count_entries("/proc/self/fd"); }
std::size_t thread_count() { return count_entries("/proc/self/task"); }

// Both counts must be at or below their baselines in the same pass; fewer is fine too. With a
// limit of zero the loop never runs and the result is false.
bool wait_resources_back(std::size_t threads, std::size_t fds, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (thread_count() <= threads && open_fds() <= fds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Takes the first match: "n=12 n=5" with tag "n" gives 12. The tag is used as regular expression
// text, and a number too large for int makes stoi throw.
std::optional<int> number_after(const std::string& text, const std::string& tag) {
    std::smatch m;
    std::regex re(tag + "=([0-9]+)");
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return std::stoi(m[1]);
}

// For "42 (a) b) S 7" the text after the last ')' is " S 7", which gives 7. Without any ')' the
// result is -1.
int parent_of(int pid) {
    const std::string all = velmora::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid ...": the name may hold spaces, so read after the last ')'.
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 1));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

bool ProxiedServer::start(const ConnectLimits&) {
    sshd = velmora::testing::SshdServer::start();
    if (!sshd) {
        error = velmora::testing::SshdServer::last_error();
        return false;
    }
    key = sshd->make_client_key("id_plain", "");
    proxy = velmora::testing::TcpProxy::start(sshd->port());
    if (!proxy) {
        error = "proxy did not start";
        return false;
    }
    return true;
}

velmora::Host ProxiedServer::host() const {
    auto h = key_host(*sshd, key);
    // Replacing the port sends the connection through the proxy instead of straight to sshd.
    h.port = proxy->port();
    // A user with a plain /bin/sh login (the key is authorized for every user).
    h.user = velmora::testing::SshdServer::password_user().name;
    return h;
}

bool ProxiedServer::open(Harness& h, const ConnectLimits& limits) {
    // Each call gets a new channel, so recordings from an earlier connection do not mix in. id
    // changes only on success.
    channel = std::make_shared<RecordingChannel>();
    auto r = connect_trusting(h, request_for(host(), channel), limits);
    if (!r) {
        error = r.error().to_json().dump();
        return false;
    }
    id = *r;
    return true;
}

}  // namespace velmora::ssh::testing
