// Throughput of one connection through a local tunnel, against OpenSSH's `ssh -N -L` on
// the same sshd with the same cipher, in one run. Each direction moves N MiB (default
// 512) between a loopback client and a loopback target behind the tunnel (sshd offers one
// cipher, aes128-gcm@openssh.com unless named); the best of
// R rounds (default 3) per tool is printed in MiB/s with the ratio ours / OpenSSH. The
// cipher and MAC each client negotiated are printed (a difference is called out), and so
// is the CPU time each client spent per GiB (our session thread; the ssh process): on a
// loaded machine that figure moves less than the throughput does.
//
//   build-*/bench/bench_tunnel [MiB] [upload|download|both] [rounds] [cipher]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velmora/base/channel.h>
#include <velmora/base/once.h>
#include <velmora/log/event_log.h>
#include <velmora/secrets/secrets.h>
#include <velmora/ssh/commands.h>
#include <velmora/ssh/connect.h>
#include <velmora/ssh/connection_table.h>
#include <velmora/ssh/session.h>
#include <velmora/tunnel/tunnel.h>

#include "bench_runtime.h"
#include "openssh_login.h"
#include "sshd_fixture.h"
#include "tcp_peers.h"

extern char** environ;

namespace velmora {
namespace {

// Runs `work` on the session's owner and waits for its value (`fallback` when it cannot run).
template <typename R>
R on_owner(ssh::Session& session, std::function<R(ssh::SessionCore&)> work, R fallback) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // The answer lives only in the posted work: work dropped unrun answers the fallback.
    session.post([answer = Once<R>([promise](R value) { promise->set_value(std::move(value)); },
                                   [fallback] { return fallback; }),
                  work = std::move(work)](ssh::SessionCore& core) { answer(work(core)); });
    return future.get();
}

using Clock = std::chrono::steady_clock;
using tunnel::testing::connect_local;
using tunnel::testing::free_port;
constexpr const char* kCipher = "aes128-gcm@openssh.com";

class NullChannel final : public Channel {
public:
    void send(const nlohmann::ordered_json&) override {}
    void send_bytes(std::span<const std::byte>) override {}
};

std::size_t drain(int fd) {
    std::size_t got = 0;
    std::vector<char> buf(65536);
    while (true) {
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return got;
        got += static_cast<std::size_t>(n);
    }
}

void pour(int fd, std::size_t bytes) {
    std::vector<char> block(65536, 'x');
    std::size_t sent = 0;
    while (sent < bytes) {
        auto n = ::send(fd, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

// The target behind both tunnels: swallows an upload, or pours a download.
class Target {
public:
    explicit Target(std::size_t bytes)
        : server_([this, bytes](int c) {
              if (download.load()) pour(c, bytes);
              drain(c);
          }) {}
    std::uint16_t port() const { return server_.port(); }
    std::atomic<bool> download{false};

private:
    tunnel::testing::TcpServer server_;
};

// Round trips of one byte every 5 ms through a second tunnel connection while a transfer
// runs: how long the big transfer keeps other traffic of the same connection waiting.
class Prober {
public:
    explicit Prober(std::uint16_t port) : fd_(connect_local(port)) {
        if (fd_ < 0) return;
        // The first round trip opens the channel; it is not counted.
        char first = 'p';
        if (::send(fd_, &first, 1, MSG_NOSIGNAL) != 1 || ::recv(fd_, &first, 1, 0) != 1) return;
        thread_ = std::thread([this] {
            char byte = 'p';
            while (!stop_) {
                const auto t0 = Clock::now();
                if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd_, &byte, 1, 0) != 1) break;
                ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Median and maximum in ms.
    std::pair<double, double> finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (ms_.empty()) return {0, 0};
        std::sort(ms_.begin(), ms_.end());
        return {ms_[ms_.size() / 2], ms_.back()};
    }
    ~Prober() { finish(); }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::vector<double> ms_;
    std::thread thread_;
};

// MiB/s of one transfer through the tunnel listening on `port`.
double measure(std::uint16_t port, Target& target, std::size_t bytes, bool download) {
    target.download = download;
    const auto start = Clock::now();
    int fd = connect_local(port);
    if (fd < 0) return 0;
    std::size_t moved = 0;
    if (download) {
        moved = drain(fd);
        ::shutdown(fd, SHUT_WR);
    } else {
        pour(fd, bytes);
        drain(fd);  // the target closes once it has read everything
        moved = bytes;
    }
    ::close(fd);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(moved) / (1 << 20) / secs;
}

// Nanoseconds a thread or process has run on a CPU (the first field of its schedstat).
std::uint64_t cpu_ns(const std::string& schedstat) {
    std::ifstream in(schedstat);
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

// "cipher MAC" per direction as OpenSSH's verbose log names them.
std::string openssh_algorithms(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line, out;
    for (const char* dir : {"client->server", "server->client"}) {
        in.clear();
        in.seekg(0);
        const std::string key = std::string("kex: ") + dir + " cipher: ";
        while (std::getline(in, line)) {
            auto at = line.find(key);
            if (at == std::string::npos) continue;
            auto rest = line.substr(at + key.size());
            auto comp = rest.find(" compression:");
            if (comp != std::string::npos) rest.resize(comp);
            out += (out.empty() ? "" : ", ") + std::string(dir) + " " + rest;
            break;
        }
    }
    return out;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    // An optional second argument ("upload" or "download") runs one direction only.
    const std::string only = argc > 2 && std::string(argv[2]) != "both" ? argv[2] : "";
    const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
    // The one cipher sshd offers, so that both clients use it.
    const std::string cipher = argc > 4 ? argv[4] : kCipher;
    const std::size_t bytes = mib << 20;
    auto sshd = testing::SshdServer::start({.extra_config = {"Ciphers " + cipher}});
    if (!sshd) {
        std::fprintf(stderr, "sshd: %s\n", testing::SshdServer::last_error().c_str());
        return 1;
    }
    auto key = sshd->make_client_key("bench_key", "");
    auto dir = testing::make_temp_dir("velmora-tunnel-bench");
    auto known = dir / "ssh_known_hosts";
    std::ofstream(known) << "[127.0.0.1]:" << sshd->port() << " " << sshd->host_key_line() << "\n";
    Target target(bytes);

    // Ours.
    ssh::SshContext ctx;
    ctx.connections = std::make_shared<ssh::ConnectionTable>();
    ctx.tab_connections = std::make_shared<ssh::TabConnections>();
    ctx.secrets = std::make_shared<secrets::Secrets>(nullptr);
    ctx.log = log::make_event_log(dir / "logs");
    ctx.data_dir = dir;
    ssh::ConnectRequest r;
    r.host.address = "127.0.0.1";
    r.host.port = sshd->port();
    r.host.user = testing::SshdServer::key_user();
    r.host.key_path = key.string();
    r.on_data = std::make_shared<NullChannel>();
    auto id = ssh::connect_and_wait(bench_runtime(), ctx, r);
    if (!id && id.error().kind == ssh::ConnectError::Kind::unknown_host) {
        r.trust = id.error().fingerprint;
        id = ssh::connect_and_wait(bench_runtime(), ctx, r);
    }
    if (!id) {
        std::fprintf(stderr, "connect: %s\n", id.error().to_json().dump().c_str());
        return 1;
    }
    tunnel::TunnelContext tctx{ctx.connections, ctx.log, std::make_shared<std::atomic<std::uint32_t>>(1)};
    std::promise<ErrorOr<tunnel::TunnelStarted>> started_p;
    tunnel::tunnel_start(tctx, {*id, "local", 0, "127.0.0.1", target.port()},
                         [&](ErrorOr<tunnel::TunnelStarted> s) { started_p.set_value(std::move(s)); });
    auto started = started_p.get_future().get();
    if (!started) {
        std::fprintf(stderr, "tunnel: %s\n", started.error().message.c_str());
        return 1;
    }

    tunnel::testing::TcpServer echo(tunnel::testing::echo);
    std::promise<ErrorOr<tunnel::TunnelStarted>> echo_p;
    tunnel::tunnel_start(tctx, {*id, "local", 0, "127.0.0.1", echo.port()},
                         [&](ErrorOr<tunnel::TunnelStarted> s) { echo_p.set_value(std::move(s)); });
    auto our_echo = echo_p.get_future().get();
    if (!our_echo) {
        std::fprintf(stderr, "tunnel: %s\n", our_echo.error().message.c_str());
        return 1;
    }

    auto connection = ctx.connections->find(*id);
    const pid_t owner_tid = on_owner<pid_t>(
        *connection->session, [](ssh::SessionCore&) { return static_cast<pid_t>(::gettid()); }, -1);
    const std::string our_algorithms = on_owner<std::string>(
        *connection->session,
        [](ssh::SessionCore& core) {
            auto name = [](const char* n) { return std::string(n ? n : "?"); };
            ssh_session s = core.raw();
            return "client->server " + name(ssh_get_cipher_out(s)) + " MAC: " + name(ssh_get_hmac_out(s)) +
                   ", server->client " + name(ssh_get_cipher_in(s)) + " MAC: " + name(ssh_get_hmac_in(s));
        },
        std::string("?"));
    const std::string our_cpu = "/proc/self/task/" + std::to_string(owner_tid) + "/schedstat";

    // OpenSSH.
    const std::uint16_t theirs = free_port();
    const std::uint16_t their_echo = free_port();
    const auto ssh_log = dir / "ssh.log";
    std::vector<std::string> args = {
        "ssh", "-N", "-v", "-E", ssh_log.string(), "-c", cipher,
    };
    const auto login = openssh_login_options(key, known);
    args.insert(args.end(), login.begin(), login.end());
    args.insert(args.end(),
                {"-o", "ExitOnForwardFailure=yes", "-L",
                 "127.0.0.1:" + std::to_string(theirs) + ":127.0.0.1:" + std::to_string(target.port()), "-L",
                 "127.0.0.1:" + std::to_string(their_echo) + ":127.0.0.1:" + std::to_string(echo.port()), "-p",
                 std::to_string(sshd->port()), testing::SshdServer::key_user() + "@127.0.0.1"});
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ssh", nullptr, nullptr, cargs.data(), environ) != 0) {
        std::fprintf(stderr, "ssh could not be started\n");
        return 1;
    }
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        int fd = connect_local(theirs);
        if (fd >= 0) {
            ::close(fd);
            ready = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!ready) {
        std::fprintf(stderr, "ssh -L did not start listening\n");
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }

    const std::string their_cpu = "/proc/" + std::to_string(pid) + "/schedstat";
    const std::string their_algorithms = openssh_algorithms(ssh_log);
    std::printf("one local-tunnel connection, %zu MiB per transfer, best of %d\n", mib, rounds);
    std::printf("velmora   negotiated %s\n", our_algorithms.c_str());
    std::printf("ssh -N -L negotiated %s\n", their_algorithms.c_str());
    auto cipher_of = [](const std::string& text, const char* dir) {
        auto at = text.find(dir);
        if (at == std::string::npos) return std::string("?");
        at += std::string(dir).size() + 1;
        return text.substr(at, text.find(' ', at) - at);
    };
    for (const char* dir : {"client->server", "server->client"}) {
        if (cipher_of(our_algorithms, dir) != cipher_of(their_algorithms, dir))
            std::printf("NOTE: the clients use different ciphers %s; the ratio compares unlike work\n", dir);
    }
    for (bool download : {false, true}) {
        if (!only.empty() && only != (download ? "download" : "upload")) continue;
        double best_ours = 0, best_theirs = 0;
        std::vector<double> cpu_ours, cpu_theirs;                        // CPU seconds per GiB moved
        std::pair<double, double> probe_ours{0, 0}, probe_theirs{0, 0};  // worst median, worst max
        auto worst = [](std::pair<double, double>& into, std::pair<double, double> got) {
            into = {std::max(into.first, got.first), std::max(into.second, got.second)};
        };
        const double gib = static_cast<double>(bytes) / (1 << 30);
        for (int round = 0; round < rounds; ++round) {
            auto before = cpu_ns(our_cpu);
            {
                Prober probe(our_echo->port);
                best_ours = std::max(best_ours, measure(started->port, target, bytes, download));
                worst(probe_ours, probe.finish());
            }
            cpu_ours.push_back(static_cast<double>(cpu_ns(our_cpu) - before) / 1e9 / gib);
            before = cpu_ns(their_cpu);
            {
                Prober probe(their_echo);
                best_theirs = std::max(best_theirs, measure(theirs, target, bytes, download));
                worst(probe_theirs, probe.finish());
            }
            cpu_theirs.push_back(static_cast<double>(cpu_ns(their_cpu) - before) / 1e9 / gib);
        }
        std::printf("%-8s velmora %8.1f MiB/s   ssh -N -L %8.1f MiB/s   ratio %.2f\n", download ? "download" : "upload",
                    best_ours, best_theirs, best_theirs > 0 ? best_ours / best_theirs : 0.0);
        std::printf("%-8s client CPU s/GiB (least): velmora %.2f   ssh -N -L %.2f\n", download ? "download" : "upload",
                    *std::min_element(cpu_ours.begin(), cpu_ours.end()),
                    *std::min_element(cpu_theirs.begin(), cpu_theirs.end()));
        std::printf(
            "%-8s 1-byte echo through a second tunnel connection meanwhile, median/max ms: "
            "velmora %.2f/%.1f   ssh -N -L %.2f/%.1f\n",
            download ? "download" : "upload", probe_ours.first, probe_ours.second, probe_theirs.first,
            probe_theirs.second);
    }
    {
        // An open but silent tunnel connection must leave the session thread asleep.
        target.download = false;
        int idle = connect_local(started->port);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto before = cpu_ns(our_cpu);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto spent = cpu_ns(our_cpu) - before;
        ::close(idle);
        std::printf("idle     one silent tunnel connection for 2 s: session thread CPU %.1f ms\n",
                    static_cast<double>(spent) / 1e6);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::promise<void> closed;
    ssh::ssh_disconnect(*ctx.connections, *id, [&] { closed.set_value(); });
    closed.get_future().wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
