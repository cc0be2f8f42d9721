// SSH benchmark against OpenSSH's own client, one sshd and one cipher for both:
//   1. call -> ready shell: ssh_connect returning vs `ssh -tt host true` exiting;
//   2. shell output throughput: 200 MiB of `cat` through the pump, acknowledged in steps
//      of 262,144 bytes as the page does, vs `ssh -tt host cat file > /dev/null`;
//   3. the same cat while the page stops acknowledging for 10 s: peak resident memory, and
//      the largest channel message of both runs;
//   4. ssh_ping (the keepalive@openssh.com probe): its round trip idle and while the cat of
//      2. streams, against one keystroke echoed by the remote terminal on the same session.
// Prints medians and ratios (ours / OpenSSH; below 1 is faster).
//   build-*/bench/bench_ssh [MiB]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <velmora/log/event_log.h>
#include <velmora/secrets/secrets.h>
#include <velmora/ssh/commands.h>
#include <velmora/ssh/connect.h>

#include "bench_runtime.h"
#include "openssh_login.h"
#include "sshd_fixture.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Used twice, as the server's Ciphers line and as ssh's -c option, so neither client can settle on
// a cipher the other does not use.
constexpr const char* kCipher = "aes128-gcm@openssh.com";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the VmRSS line, for example "VmRSS: 20480 kB". substr(6) drops the label, stoull skips the
// blanks and stops before the unit, and the factor 1024 turns 20480 into 20,971,520 bytes. The
// result is 0 when no such line is found.
std::size_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Sorts its own copy, so the caller's order survives. With an even count it takes the upper of the
// two middle values: of 20 samples, the 11th smallest. The list must not be empty, because v[0]
// would then be read out of bounds.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Counts output, acknowledges like the page, and notices an end marker.
class CountingChannel final : public Channel {
public:
    std::shared_ptr<ssh::ConnectionTable> table;
    // Zero until the connection is up. While it is zero, send_bytes counts output but acknowledges
    // nothing.
    std::uint32_t id = 0;
    std::string marker;

    void send(const nlohmann::ordered_json&) override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void send_bytes(std::span<const std::byte> bytes) override {
        std::lock_guard lock(mutex_);
        total_ += bytes.size();
        largest_ = std::max(largest_, bytes.size());
        unacked_ += bytes.size();
        // Acknowledges whole steps only and carries the remainder over: with 600,000 bytes pending
        // it sends two acknowledgements and keeps 75,712. Bytes that arrived before id was set or
        // during a pause stay in the count. The mutex is held across ssh_ack, so that call must
        // not come back into this channel on the same thread.
        while (!paused_ && unacked_ >= 262'144 && id) {
            ssh::ssh_ack(*table, id, 262'144);
            unacked_ -= 262'144;
        }
        // Appending to the kept tail lets a marker split across two messages be found. Only the
        // last 64 bytes are searched, so a marker has to be shorter than that and stand near the
        // end of the output.
        tail_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
        if (!marker.empty() && tail_.find(marker) != std::string::npos) {
            seen_ = true;
            cv_.notify_all();
        }
    }
    // The predicate looks at seen_ first, so a marker that arrived before the call returns at
    // once. False means the limit ran out.
    bool wait_marker(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return seen_; });
    }
    // Starts a new byte count for a new marker. unacked_ is left alone because those bytes still
    // have to be acknowledged, and largest_ covers the channel's whole life.
    void reset(std::string m) {
        std::lock_guard lock(mutex_);
        marker = std::move(m);
        seen_ = false;
        total_ = 0;
    }
    std::uint64_t total() {
        std::lock_guard lock(mutex_);
        return total_;
    }
    std::size_t largest() {
        std::lock_guard lock(mutex_);
        return largest_;
    }
    // A page that stops acknowledging, and later counts everything it got as processed.
    void pause() {
        std::lock_guard lock(mutex_);
        paused_ = true;
    }
    // Releases the whole backlog in one acknowledgement instead of steps, then starts again from
    // zero so that send_bytes does not acknowledge the same bytes twice.
    void resume() {
        std::lock_guard lock(mutex_);
        paused_ = false;
        if (id && unacked_ > 0) ssh::ssh_ack(*table, id, unacked_);
        unacked_ = 0;
    }

private:
    std::size_t largest_ = 0;
    bool paused_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t total_ = 0, unacked_ = 0;
    std::string tail_;
    bool seen_ = false, closed_ = false;
};

// Members are destroyed in reverse order, so ctx with its connection table is released before
// sshd. Keep sshd first.
struct Setup {
    std::unique_ptr<testing::SshdServer> sshd;
    std::filesystem::path key, known_hosts_for_ssh, data_dir;
    ssh::SshContext ctx;
};

// Everything before the user@host argument is an option for ssh itself, and everything in tail
// after it becomes the remote command. The second t in -tt forces a terminal even when ssh's own
// input is not one, which matches the shell session it is compared with.
std::vector<std::string> ssh_argv(const Setup& s, std::vector<std::string> tail) {
    std::vector<std::string> argv = {"ssh", "-tt", "-q", "-c", kCipher};
    const auto login = openssh_login_options(s.key, s.known_hosts_for_ssh);
    argv.insert(argv.end(), login.begin(), login.end());
    argv.insert(argv.end(), {"-p", std::to_string(s.sshd->port()), testing::SshdServer::key_user() + "@127.0.0.1"});
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
}

// Leaves trust unset. main fills it in from the error's fingerprint when the first connection
// reports an unknown host.
ssh::ConnectRequest request(const Setup& s, std::shared_ptr<Channel> channel) {
    ssh::ConnectRequest r;
    r.host.address = "127.0.0.1";
    r.host.port = s.sshd->port();
    r.host.user = testing::SshdServer::key_user();
    r.host.key_path = s.key.string();
    r.on_data = std::move(channel);
    return r;
}

// One ssh_ping from the call to its answer, in milliseconds (the command itself answers in
// whole ones); nothing when it failed.
std::optional<double> ping_once(ssh::ConnectionTable& table, std::uint32_t id) {
    std::promise<ErrorOr<std::uint32_t>> answer;
    auto got = answer.get_future();
    const auto t = Clock::now();
    ssh::ssh_ping(table, id, [&](ErrorOr<std::uint32_t> r) { answer.set_value(std::move(r)); });
    // The callback holds a reference to the local promise, so this function has to block here
    // until the answer has been delivered.
    auto r = got.get();
    if (!r) return std::nullopt;
    return seconds_since(t) * 1000.0;
}

// Pings every 100 ms until stopped, collecting the answers.
class Pinger {
public:
    Pinger(ssh::ConnectionTable& table, std::uint32_t id)
        : thread_([this, &table, id] {
              while (!stop_) {
                  auto ms = ping_once(table, id);
                  std::lock_guard lock(mutex_);
                  if (ms) times_.push_back(*ms);
                  else ++failed_;
                  // The pause comes after the answer, so the spacing is the round trip plus 100
                  // ms: a ping of 40 ms puts the next one 140 ms after it started.
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    // Call it exactly once before destruction: a thread that is still joinable ends the program
    // when destroyed, and a second join throws. After the join nothing else touches the results,
    // so they are read without the lock. It can wait for a ping in flight plus one pause.
    std::pair<std::vector<double>, int> finish() {
        stop_ = true;
        thread_.join();
        return {times_, failed_};
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> times_;
    int failed_ = 0;
    // Declared last because members are initialised in declaration order and the thread uses all
    // the others as soon as it starts.
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
    Setup s;
    s.sshd = testing::SshdServer::start({.extra_config = {std::string("Ciphers ") + kCipher}});
    if (!s.sshd) {
        std::fprintf(stderr, "sshd: %s\n", testing::SshdServer::last_error().c_str());
        return 1;
    }
    s.key = s.sshd->make_client_key("bench_key", "");
    s.data_dir = testing::make_temp_dir("velmora-bench");
    s.known_hosts_for_ssh = s.data_dir / "ssh_known_hosts";
    // A port other than 22 needs the bracketed host form in known_hosts. The temporary stream
    // closes at the end of the statement, so the entry is on disk before any ssh process reads it.
    std::ofstream(s.known_hosts_for_ssh) << "[127.0.0.1]:" << s.sshd->port() << " " << s.sshd->host_key_line() << "\n";
    s.ctx.connections = std::make_shared<ssh::ConnectionTable>();
    s.ctx.tab_connections = std::make_shared<ssh::TabConnections>();
    s.ctx.secrets = std::make_shared<secrets::Secrets>(nullptr);
    s.ctx.log = log::make_event_log(s.data_dir / "logs");
    s.ctx.data_dir = s.data_dir;
    {
        // Settles the host key before anything is timed: an unknown host is retried once with the
        // fingerprint the error reported. Any other failure, or a second one, ends the run.
        auto r = request(s, std::make_shared<CountingChannel>());
        auto first = ssh::connect_and_wait(bench_runtime(), s.ctx, r);
        if (!first && first.error().kind == ssh::ConnectError::Kind::unknown_host) {
            r.trust = first.error().fingerprint;
            first = ssh::connect_and_wait(bench_runtime(), s.ctx, r);
        }
        if (!first) {
            std::fprintf(stderr, "connect: %s\n", first.error().to_json().dump().c_str());
            return 1;
        }
        ssh::ssh_disconnect(*s.ctx.connections, *first, [] {});
    }

    // 1. call -> ready shell.
    constexpr int kRuns = 5;
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRuns; ++i) {
        // The two clients take turns within each round, so a change in machine load affects both.
        // Our disconnect happens after the clock has been read and is not part of the figure.
        auto t = Clock::now();
        auto id = ssh::connect_and_wait(bench_runtime(), s.ctx, request(s, std::make_shared<CountingChannel>()));
        ours.push_back(seconds_since(t));
        if (id) ssh::ssh_disconnect(*s.ctx.connections, *id, [] {});
        t = Clock::now();
        testing::run_command(ssh_argv(s, {"true"}));
        theirs.push_back(seconds_since(t));
    }
    const double ready_ours = median(ours), ready_theirs = median(theirs);
    std::printf("call -> ready shell: velmora %.3f s, ssh -tt true %.3f s, ratio %.2f\n", ready_ours, ready_theirs,
                ready_ours / ready_theirs);

    // 2. shell output throughput. The sessions log in as the fixture's own user, so the
    // payload lives in a folder that user can read (the data folder is private).
    const auto payload_dir = testing::make_temp_dir("velmora-bench-payload");
    namespace fs = std::filesystem;
    // Mode 0711: other users can pass through the folder to a file whose path they know, but
    // cannot list it.
    fs::permissions(payload_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto file = payload_dir / "payload.txt";
    {
        std::ofstream out(file);
        // 1023 letters and a newline make 1024 bytes, so mib * 1024 lines give exactly the
        // requested size: 200 MiB is 204,800 lines or 209,715,200 bytes.
        std::string line(1023, 'v');
        line += '\n';
        for (std::size_t i = 0; i < mib * 1024; ++i) out << line;
    }
    fs::permissions(file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const std::uint64_t payload_bytes = static_cast<std::uint64_t>(mib) << 20;
    auto channel = std::make_shared<CountingChannel>();
    channel->table = s.ctx.connections;
    auto id = ssh::connect_and_wait(bench_runtime(), s.ctx, request(s, channel));
    if (!id) return 1;
    // The id is known only after the connect returns. Setting it switches on the acknowledgements
    // in send_bytes.
    channel->id = *id;
    channel->reset(
        "ready-"
        "marker");
    // The terminal may echo the typed command, which contains $((0)) and not its value. Only the
    // shell's own output can therefore read ready-0-marker.
    ssh::ssh_write(*s.ctx.connections, *id, "stty -echo; echo ready-$((0))-marker\n", [](auto) {});
    channel->reset("ready-0-marker");
    channel->wait_marker(std::chrono::seconds(120));
    // 4a. ssh_ping idle, and one keystroke echoed by the terminal (echo is on again).
    std::vector<double> idle_pings, echoes;
    ssh::ssh_write(*s.ctx.connections, *id, "stty echo\n", [](auto) {});
    for (int i = 0; i < 20; ++i) {
        if (auto ms = ping_once(*s.ctx.connections, *id)) idle_pings.push_back(*ms);
        // Gives q100z to q119z. Each key differs from the earlier ones, which may still be in the
        // channel's tail. No newline is sent, so the keys just collect on the input line.
        const std::string key = "q" + std::to_string(100 + i) + "z";
        channel->reset(key);
        const auto typed = Clock::now();
        ssh::ssh_write(*s.ctx.connections, *id, key, [](auto) {});
        if (channel->wait_marker(std::chrono::seconds(10))) echoes.push_back(seconds_since(typed) * 1000.0);
    }
    // \x15 is Ctrl-U, which erases the collected keys; without it they would become part of this
    // command.
    ssh::ssh_write(*s.ctx.connections, *id, "\x15stty -echo\n", [](auto) {});
    channel->reset("end-2-marker");
    auto t = Clock::now();
    // The shell prints the marker only after cat has ended, so seeing end-2-marker means the
    // output before it has arrived too. The sum keeps an echo of the command from matching.
    ssh::ssh_write(*s.ctx.connections, *id, "cat " + file.string() + "; echo end-$((1+1))-marker\n", [](auto) {});
    Pinger pinger(*s.ctx.connections, *id);
    bool done = channel->wait_marker(std::chrono::seconds(600));
    // Read before the pinger is stopped, because finish() can block for a while and would lengthen
    // the figure.
    const double pump = seconds_since(t);
    auto [streaming_pings, failed_pings] = pinger.finish();
    // Counted since the reset before the cat. It may exceed the payload, since prompts count too
    // and a terminal normally sends a newline as two bytes, so the check below asks for at least
    // payload_bytes.
    const auto bytes = channel->total();
    ssh::ssh_disconnect(*s.ctx.connections, *id, [] {});

    t = Clock::now();
    const int cat_status = testing::run_command(ssh_argv(s, {"cat", file.string()}), nullptr);
    const double cat_total = seconds_since(t);
    // A run that did not carry the whole payload has no figure worth printing.
    const bool complete = done && bytes >= payload_bytes;
    if (!complete || cat_status != 0) {
        std::fprintf(stderr, "shell output: incomplete (velmora %llu of %llu bytes, ssh status %d)\n",
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(payload_bytes),
                     cat_status);
        std::error_code ec;
        std::filesystem::remove_all(payload_dir, ec);
        std::filesystem::remove_all(s.data_dir, ec);
        return 1;
    }
    // The ssh run includes its own connect while ours was already connected, so the median connect
    // time is taken off: 2.0 s in total with 0.3 s to get ready leaves 1.7 s. The floor keeps a
    // tiny payload from giving a zero or negative divisor.
    const double cat_net = std::max(0.001, cat_total - ready_theirs);
    const double mb = static_cast<double>(mib);
    std::printf(
        "shell output %zu MiB: velmora %.2f s (%.0f MiB/s), ssh -tt cat %.2f s "
        "(%.2f s without its connect, %.0f MiB/s), ratio %.2f (%.2f against the "
        "whole ssh run)\n",
        mib, pump, mb / pump, cat_total, cat_net, mb / cat_net, pump / cat_net, pump / cat_total);
    std::printf("bytes through the pump: %llu\n", static_cast<unsigned long long>(bytes));
    if (!idle_pings.empty() && !echoes.empty()) {
        const double echo = median(echoes);
        std::printf("ssh_ping idle: median %.2f ms over %zu pings; keystroke echo %.2f ms; ratio %.2f\n",
                    median(idle_pings), idle_pings.size(), echo, median(idle_pings) / std::max(echo, 0.01));
    }
    std::printf("ssh_ping while the output streams: %zu answered (median %.2f ms, slowest %.1f ms), %d failed\n",
                streaming_pings.size(), streaming_pings.empty() ? 0.0 : median(streaming_pings),
                streaming_pings.empty() ? 0.0 : *std::max_element(streaming_pings.begin(), streaming_pings.end()),
                failed_pings);
    const std::size_t largest_fast = channel->largest();

    // 3. a page that stops acknowledging for 10 s during the cat: peak resident memory
    // (the server must be held back through the SSH window, not through our memory), then
    // everything still arrives once it acknowledges again.
    auto held = std::make_shared<CountingChannel>();
    held->table = s.ctx.connections;
    auto held_id = ssh::connect_and_wait(bench_runtime(), s.ctx, request(s, held));
    if (!held_id) return 1;
    held->id = *held_id;
    // Set before the command is written, so even an immediate answer is checked against the right
    // marker.
    held->reset("ready-1-marker");
    ssh::ssh_write(*s.ctx.connections, *held_id, "stty -echo; echo ready-$((0+1))-marker\n", [](auto) {});
    held->wait_marker(std::chrono::seconds(120));
    held->reset("end-3-marker");
    const auto rss_start = resident_bytes();
    // Starting the peak at the first reading keeps the unsigned difference printed below from
    // wrapping around if memory shrinks.
    std::size_t rss_peak = rss_start;
    // Must come before the cat, so that none of its output is acknowledged during the hold.
    held->pause();
    ssh::ssh_write(*s.ctx.connections, *held_id, "cat " + file.string() + "; echo end-$((1+2))-marker\n", [](auto) {});
    const auto hold_end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < hold_end) {
        // Samples the current size about every 50 ms rather than the process's lifetime peak,
        // which would include the earlier runs.
        rss_peak = std::max(rss_peak, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Taken before resume, so it holds only what got through without acknowledgements. The later
    // total continues from the same count.
    const auto held_bytes = held->total();
    held->resume();
    const bool held_done = held->wait_marker(std::chrono::seconds(600));
    const auto held_total = held->total();
    ssh::ssh_disconnect(*s.ctx.connections, *held_id, [] {});
    std::printf(
        "page stops acknowledging for 10 s during the cat: peak resident memory %.1f MiB "
        "(%.1f MiB above the start), %.1f MiB reached the page meanwhile; afterwards %s "
        "(%llu bytes)\n",
        static_cast<double>(rss_peak) / 1048576.0, static_cast<double>(rss_peak - rss_start) / 1048576.0,
        static_cast<double>(held_bytes) / 1048576.0,
        held_done && held_total >= payload_bytes ? "complete" : "INCOMPLETE",
        static_cast<unsigned long long>(held_total));
    std::printf("largest channel message: %zu bytes (page keeping up), %zu bytes (held back)\n", largest_fast,
                held->largest());
    // With an error_code remove_all does not throw on a filesystem error, so a leftover folder
    // cannot turn a finished run into a failure.
    std::error_code ec;
    std::filesystem::remove_all(payload_dir, ec);
    std::filesystem::remove_all(s.data_dir, ec);
    return 0;
}
