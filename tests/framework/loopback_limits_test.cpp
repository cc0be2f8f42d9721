// What the loopback host gives a client before trusting it: the head decides before any body
// byte is read, a connection without the token has little time, the number of connections is
// bounded with idle ones making room, running out of descriptors neither spins nor locks out
// a caller with the token, and no socket of the host survives an exec.
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

#include "loopback_fixture.h"
#include "raw_client.h"
#include "sanitizer.h"
#include "scratch_dir.h"

using namespace velmora::testing;
using namespace velmora::testing::raw;

namespace {

class LoopbackLimits : public LoopbackTest {};

std::string head_for(std::uint16_t port, const std::string& request_line, const std::string& extra) {
    return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// The socket inodes of TCP sockets bound to 127.0.0.1:port on either end as listener or
// accepted connection (local address).
std::set<std::string> socket_inodes_on(std::uint16_t port) {
    std::set<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        fields >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (local.size() > 5 && local.substr(local.size() - 4) == hex_port) inodes.insert(inode);
    }
    return inodes;
}

long cpu_ticks(pid_t pid) {
    const std::string text = velmora::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

}  // namespace

TEST_F(LoopbackLimits, TheHeadIsJudgedBeforeAnyBodyByteIsRead) {
    const auto port = app().port();
    const std::string token = app().token();
    const std::string big = "Content-Length: 67108854\r\n";
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"call without token", head_for(port, "POST /ipc/echo HTTP/1.1", big), 403},
        {"call from a foreign origin",
         head_for(port, "POST /ipc/echo?token=" + token + " HTTP/1.1", big + "Origin: http://evil.example\r\n"), 403},
        {"call for another host",
         "POST /ipc/echo?token=" + token + " HTTP/1.1\r\nHost: evil.example\r\n" + big + "\r\n", 403},
        {"call with GET", head_for(port, "GET /ipc/echo?token=" + token + " HTTP/1.1", big), 405},
        {"page with a body", head_for(port, "GET /index.html?token=" + token + " HTTP/1.1", big), 413},
        {"page with PUT", head_for(port, "PUT /index.html?token=" + token + " HTTP/1.1", big), 405},
        {"body over the limit",
         head_for(port, "POST /ipc/echo?token=" + token + " HTTP/1.1", "Content-Length: 1000000000\r\n"), 413},
    };
    for (const auto& c : cases) {
        Socket s = connect_to(port);
        ASSERT_TRUE(s) << c.name;
        ASSERT_TRUE(send_all(s, c.head)) << c.name;
        std::string in;
        // Not a byte of the announced body is sent: the answer must come from the head alone.
        EXPECT_TRUE(read_until(s, in, 10s, has_head)) << c.name;
        EXPECT_EQ(response_status(in), c.status) << c.name << ": " << in;
    }
}

TEST_F(LoopbackLimits, TwentyFourLargeBodiesWithoutTheTokenCostNoMemory) {
    const auto port = app().port();
    const long before = proc_status_kb(app().pid(), "VmRSS");
    ASSERT_GT(before, 0);
    const std::string head = head_for(port, "POST /ipc/raw HTTP/1.1",
                                      "Content-Type: application/octet-stream\r\nContent-Length: 67108854\r\n");
    const std::string part(256 * 1024, 'x');
    std::vector<Socket> sockets;
    for (int i = 0; i < 24; ++i) {
        sockets.push_back(connect_to(port));
        ASSERT_TRUE(sockets.back());
        ASSERT_TRUE(send_all(sockets.back(), head));
    }
    // The bodies follow on every connection at once, as far as the host lets them.
    std::vector<std::thread> senders;
    for (auto& s : sockets) {
        senders.emplace_back([&s, &part] {
            for (int k = 0; k < 256 && send_all(s, part); ++k) {
            }
        });
    }
    for (auto& s : sockets) {
        std::string in;
        EXPECT_TRUE(read_until(s, in, 20s, has_head));
        EXPECT_EQ(response_status(in), 403) << in;
        ::shutdown(s.get(), SHUT_RDWR);  // ends a sender that is still trying
    }
    for (auto& t : senders) t.join();
    const long after = proc_status_kb(app().pid(), "VmRSS");
    if (!kSanitized) {
        EXPECT_LT(after - before, 48 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
    }
    EXPECT_EQ(app().call("echo", {{"still", "serving"}}).value, nlohmann::json({{"still", "serving"}}));
    if (kSanitized) GTEST_SKIP() << kFigureNotMeasured;
}

TEST_F(LoopbackLimits, AConnectionWithoutTheTokenGetsLittleTimeForItsHead) {
    Socket silent = connect_to(app().port());
    Socket slow = connect_to(app().port());
    ASSERT_TRUE(silent && slow);
    ASSERT_TRUE(send_all(slow, "GET /index.html HTTP/1.1\r\n"));
    // Well below the deadline for a connection that has shown the token.
    EXPECT_TRUE(wait_closed(silent, 25s));
    EXPECT_TRUE(wait_closed(slow, 5s));
}

TEST_F(LoopbackLimits, TheHostsSocketsAreCloseOnExec) {
    const auto port = app().port();
    auto call_socket = connect_to(port);
    ASSERT_TRUE(send_all(
        call_socket,
        head_for(port, "POST /ipc/echo?token=" + app().token() + " HTTP/1.1", "Content-Length: 2\r\n") + "{}"));
    std::string in;
    ASSERT_TRUE(read_until(call_socket, in, 10s, has_head));
    auto channels = app().open_channels("cloexec");
    ASSERT_TRUE(channels);

    const auto inodes = socket_inodes_on(port);
    const std::string proc = "/proc/" + std::to_string(app().pid());
    int checked = 0;
    for (auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:[")) continue;
        if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        std::string line;
        long flags = -1;
        while (std::getline(info, line)) {
            if (line.rfind("flags:", 0) == 0) flags = std::strtol(line.c_str() + 6, nullptr, 8);
        }
        EXPECT_NE(flags & 02000000, 0) << "descriptor " << entry.path().filename()
                                       << " is inherited by programs we start";
        ++checked;
    }
    EXPECT_GE(checked, 3) << "the listener, the call's and the channel socket's connections";
}

TEST(LoopbackDescriptors, ACallWithTheTokenIsAnsweredWhileIdleConnectionsHoldEveryDescriptor) {
    auto app = VelmoraProcess::start(VelmoraProcess::built("velmora_framework_testapp"));
    ASSERT_TRUE(app) << VelmoraProcess::last_error();
    const auto port = app->port();
    const auto limit = open_descriptors(app->pid()) + 16;
    rlimit lim{limit, limit};
    ASSERT_EQ(::prlimit(app->pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

    // Keep-alive connections that made one call with the token and then wait: more of them
    // than the host has descriptors left.
    const std::string request = head_for(port, "POST /ipc/echo HTTP/1.1",
                                         "Authorization: Bearer " + app->token() + "\r\nContent-Length: 2\r\n") +
                                "{}";
    std::vector<Socket> idle;
    for (int i = 0; i < 48; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_TRUE(idle.back());
        ASSERT_TRUE(send_all(idle.back(), request));
    }
    std::this_thread::sleep_for(1s);

    // Out of descriptors, the host waits instead of spinning on its listener.
    const long ticks_before = cpu_ticks(app->pid());
    std::this_thread::sleep_for(2s);
    const long ticks = cpu_ticks(app->pid()) - ticks_before;
    EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK)) << "the host used " << ticks << " ticks in 2 s while idle";

    auto r = app->call("echo", {{"n", 1}}, {}, 30s);
    EXPECT_TRUE(r.ok) << r.status << " " << r.value;
    EXPECT_EQ(r.value, nlohmann::json({{"n", 1}}));
}
