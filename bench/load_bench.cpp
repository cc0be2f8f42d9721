// Load run: many connections at once, each streaming shell output for a while through
// its pump, acknowledged as the page does. Every stream is checked byte for byte (the
// numbers 1, 2, 3, ... one per line, from `seq`), and the process's resident memory is
// printed per connection.
// Then 100 relays at once through one local tunnel (each echoing 1 MiB, checked).
//   build-*/bench/bench_load [connections=50] [seconds=30] [relays=100]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <velmora/log/event_log.h>
#include <velmora/secrets/secrets.h>
#include <velmora/ssh/commands.h>
#include <velmora/ssh/connect.h>

#include <velmora/tunnel/tunnel.h>

#include "bench_runtime.h"
#include "sshd_fixture.h"
#include "tcp_peers.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kStart = "START-5\n";  // printed by `echo START-$((2+3))`
constexpr const char* kEnd = "END-6";

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Checks one connection's stream as it arrives: after the start marker, complete lines
// must be the next numbers; the line cut by the end of `seq` must be a prefix of the next
// number and is followed by the end marker.
class CheckingChannel final : public Channel {
public:
    std::shared_ptr<ssh::ConnectionTable> table;
    std::atomic<std::uint32_t> id{0};

    void send(const nlohmann::ordered_json& message) override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        why_ = message.dump();
        cv_.notify_all();
    }
    void send_bytes(std::span<const std::byte> bytes) override {
        std::lock_guard lock(mutex_);
        total_ += bytes.size();
        unacked_ += bytes.size();
        if (auto conn = id.load(); conn != 0)
            while (unacked_ >= 262'144) {
                ssh::ssh_ack(*table, conn, 262'144);
                unacked_ -= 262'144;
            }
        pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        scan();
    }
    bool wait_done(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return done_ || !error_.empty() || closed_; });
    }
    std::string error() {
        std::lock_guard lock(mutex_);
        if (!error_.empty()) return error_;
        if (!done_) return closed_ ? "closed early: " + why_ : "no end marker";
        return {};
    }
    std::uint64_t numbers() {
        std::lock_guard lock(mutex_);
        return next_ - 1;
    }
    std::uint64_t checked_bytes() {
        std::lock_guard lock(mutex_);
        return checked_;
    }
    std::uint64_t total() {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    void scan() {
        if (done_ || !error_.empty()) return;
        if (!started_) {
            auto at = pending_.find(kStart);
            if (at == std::string::npos) {
                if (pending_.size() > 4096) pending_.erase(0, pending_.size() - 16);
                return;
            }
            pending_.erase(0, at + std::char_traits<char>::length(kStart));
            started_ = true;
        }
        std::size_t pos = 0;
        for (;;) {
            auto nl = pending_.find('\n', pos);
            if (nl == std::string::npos) break;
            std::string_view line(pending_.data() + pos, nl - pos);
            const auto expected = std::to_string(next_);
            if (line == expected) {
                ++next_;
                checked_ += line.size() + 1;
            } else if (auto end = line.find(kEnd); end != std::string_view::npos) {
                if (!expected.starts_with(line.substr(0, end)))
                    error_ = "cut line '" + std::string(line.substr(0, end)) + "' is not a prefix of " + expected;
                checked_ += end;
                done_ = true;
                cv_.notify_all();
                return;
            } else {
                error_ = "expected " + expected + ", got '" + std::string(line.substr(0, 40)) + "'";
                cv_.notify_all();
                return;
            }
            pos = nl + 1;
        }
        pending_.erase(0, pos);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::string pending_;
    bool started_ = false, done_ = false, closed_ = false;
    std::string error_, why_;
    std::uint64_t next_ = 1, checked_ = 0, total_ = 0, unacked_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 50;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    auto sshd = testing::SshdServer::start({.extra_config = {"MaxStartups 200", "MaxSessions 200"}});
    if (!sshd) {
        std::fprintf(stderr, "sshd: %s\n", testing::SshdServer::last_error().c_str());
        return 1;
    }
    auto key = sshd->make_client_key("id_load", "");
    auto data_dir = testing::make_temp_dir("velmora-load");
    ssh::SshContext ctx;
    ctx.connections = std::make_shared<ssh::ConnectionTable>();
    ctx.tab_connections = std::make_shared<ssh::TabConnections>();
    ctx.secrets = std::make_shared<secrets::Secrets>(nullptr);
    ctx.log = log::make_event_log(data_dir / "logs");
    ctx.data_dir = data_dir;
    {
        std::ofstream kh(data_dir / "known_hosts");
        std::istringstream fields(sshd->host_key_line());
        std::string type, blob;
        fields >> type >> blob;
        kh << "[127.0.0.1]:" << sshd->port() << " " << type << " " << blob << "\n";
    }

    // A user with a plain /bin/sh login, so that start-up files play no part.
    const std::string login = testing::SshdServer::password_user().name;
    const long rss_before = rss_kib();
    std::vector<std::shared_ptr<CheckingChannel>> channels;
    std::vector<std::uint32_t> ids;
    const auto connect_start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        auto channel = std::make_shared<CheckingChannel>();
        channel->table = ctx.connections;
        ssh::ConnectRequest req;
        req.host.name = "load";
        req.host.address = "127.0.0.1";
        req.host.port = sshd->port();
        req.host.user = login;
        req.host.key_path = key.string();
        req.on_data = channel;
        auto r = ssh::connect_and_wait(bench_runtime(), ctx, req);
        if (!r) {
            std::fprintf(stderr, "connect %d failed: %s\n", i, r.error().to_json().dump().c_str());
            return 1;
        }
        channel->id = *r;
        channels.push_back(channel);
        ids.push_back(*r);
    }
    const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();
    const long rss_connected = rss_kib();

    const std::string command = "stty raw -echo; echo START-$((2+3)); timeout " + std::to_string(seconds) +
                                " seq 1 999999999999; echo END-$((2+4))\n";
    std::atomic<int> write_errors{0};
    const auto stream_start = Clock::now();
    for (auto id : ids)
        ssh::ssh_write(*ctx.connections, id, command, [&](ErrorOr<void> r) {
            if (!r) ++write_errors;
        });
    // Sample the resident memory while the streams run.
    std::atomic<bool> sampling{true};
    std::atomic<long> rss_peak{rss_connected};
    std::thread sampler([&] {
        while (sampling) {
            rss_peak = std::max(rss_peak.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    int failures = write_errors.load();
    std::uint64_t bytes = 0, numbers = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        channels[i]->wait_done(std::chrono::seconds(seconds + 120));
        auto err = channels[i]->error();
        if (!err.empty()) {
            ++failures;
            std::fprintf(stderr, "connection %u: %s\n", ids[i], err.c_str());
        }
        bytes += channels[i]->checked_bytes();
        numbers += channels[i]->numbers();
    }
    sampling = false;
    sampler.join();
    const double stream_s = std::chrono::duration<double>(Clock::now() - stream_start).count();
    const long rss_streamed = rss_kib();

    // Many relays at once through one local tunnel of the first connection.
    const int relays = argc > 3 ? std::atoi(argv[3]) : 100;
    int relay_failures = 0;
    long rss_relays = rss_streamed;
    double relay_s = 0;
    {
        tunnel::testing::TcpServer echo_server(tunnel::testing::echo);
        tunnel::TunnelContext tctx{ctx.connections, ctx.log, std::make_shared<std::atomic<std::uint32_t>>(1)};
        std::promise<ErrorOr<tunnel::TunnelStarted>> started;
        tunnel::tunnel_start(tctx, {ids[0], "local", 0, "127.0.0.1", echo_server.port()},
                             [&](ErrorOr<tunnel::TunnelStarted> r) { started.set_value(std::move(r)); });
        auto t = started.get_future().get();
        if (!t) {
            std::fprintf(stderr, "tunnel: %s\n", t.error().message.c_str());
            ++relay_failures;
        } else {
            std::string data(1 << 20, '\0');
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
            std::atomic<int> bad{0};
            std::atomic<bool> relay_sampling{true};
            std::thread relay_sampler([&] {
                while (relay_sampling) {
                    rss_relays = std::max(rss_relays, rss_kib());
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            const auto relay_start = Clock::now();
            std::vector<std::thread> clients;
            for (int i = 0; i < relays; ++i)
                clients.emplace_back([&] {
                    int fd = tunnel::testing::connect_local(t->port);
                    if (fd < 0) {
                        ++bad;
                        return;
                    }
                    std::thread writer([&] {
                        tunnel::testing::send_all(fd, data);
                        ::shutdown(fd, SHUT_WR);
                    });
                    auto back = tunnel::testing::read_all(fd);
                    writer.join();
                    ::close(fd);
                    if (!back || *back != data) ++bad;
                });
            for (auto& c : clients) c.join();
            relay_s = std::chrono::duration<double>(Clock::now() - relay_start).count();
            relay_sampling = false;
            relay_sampler.join();
            relay_failures += bad.load();
        }
    }

    const auto disconnect_start = Clock::now();
    for (auto id : ids) {
        std::promise<void> p;
        ssh::ssh_disconnect(*ctx.connections, id, [&] { p.set_value(); });
        p.get_future().wait();
    }
    const double disconnect_s = std::chrono::duration<double>(Clock::now() - disconnect_start).count();
    std::printf("connections:            %d (connected one after the other in %.2f s)\n", connections, connect_s);
    std::printf("streaming:              %d s each, all ended after %.1f s, disconnected in %.2f s\n", seconds,
                stream_s, disconnect_s);
    std::printf("checked output:         %.1f MiB in all, %.1f MiB/s together, %llu lines\n", double(bytes) / (1 << 20),
                double(bytes) / (1 << 20) / stream_s, static_cast<unsigned long long>(numbers));
    std::printf("errors / lost bytes:    %d\n", failures);
    std::printf(
        "resident memory:        %ld KiB before, %ld KiB connected, %ld KiB peak while streaming, %ld KiB after\n",
        rss_before, rss_connected, rss_peak.load(), rss_streamed);
    std::printf("per connection:         %.0f KiB connected, %.0f KiB at the streaming peak\n",
                double(rss_connected - rss_before) / connections, double(rss_peak.load() - rss_before) / connections);
    std::printf("tunnel relays at once:  %d through one local tunnel, 1 MiB echoed each, %.2f s, %d errors\n", relays,
                relay_s, relay_failures);
    std::printf("resident memory:        %ld KiB peak with the relays (%.0f KiB per relay over the streams' end)\n",
                rss_relays, double(rss_relays - rss_streamed) / std::max(relays, 1));
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    return failures + relay_failures == 0 ? 0 : 1;
}
