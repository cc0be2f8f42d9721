// SFTP benchmark against OpenSSH's own sftp client, one sshd, one cipher and MAC for both
// (the server offers only those, and both sides' negotiated algorithms are printed):
//   1. one large file (1 GiB by default), download and upload;
//   2. a tree of 10,000 files of 1-64 KiB, upload and download of the folder vs sftp -r;
//   3. client CPU seconds per GiB for both programs (ours: this process, which runs the
//      whole client including the SSH session thread; theirs: sftp and its ssh child);
//   4. a slow line: a delay proxy adding D = 10 ms and 25 ms one way in front of the
//      sshd, a file of 128 MiB each way and 300 small files each way, printed beside a
//      model of the bytes each client keeps in flight per round trip;
//   5. a folder of 3,000 links to a folder behind D = 150 ms one way: the file manager's
//      listing with every link resolved, beside sftp's "ls -l" of the same folder (one
//      folder read, no link followed: the floor of any listing).
// Runs alternate between the two clients; with `runs` above 1 the medians are printed.
// Prints throughput and ratios (ours / OpenSSH; above 1 means faster).
//   build-*/bench/bench_sftp [MiB] [files] [runs] [slow-line MiB] [slow-line files] [file size]
//                            [links]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <libssh/libssh.h>

#include <velmora/base/deadline.h>
#include <velmora/log/event_log.h>
#include <velmora/secrets/secrets.h>
#include <velmora/transfer/connection_sessions.h>
#include <velmora/transfer/download.h>
#include <velmora/transfer/listing.h>
#include <velmora/transfer/texts.h>
#include <velmora/transfer/upload.h>
#include <velmora/ssh/connect.h>

#include "bench_runtime.h"
#include "delay_proxy.h"
#include "openssh_login.h"
#include "sshd_fixture.h"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCipher = "aes128-gcm@openssh.com";
constexpr const char* kMac = "hmac-sha2-256-etm@openssh.com";  // offered; GCM carries its own

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Voluntary and involuntary context switches (every hand-off between threads costs some).
double switches(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Run {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
    double switches = 0;
    std::map<std::string, double> threads;  // CPU seconds by thread name
};

// Context switches of this process's threads named `name`.
double switches_of(const std::string& name) {
    double n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "status");
        std::string line;
        bool match = false;
        while (std::getline(in, line)) {
            if (line.rfind("Name:", 0) == 0) match = line.find(name) != std::string::npos;
            if (match && line.find("ctxt_switches:") != std::string::npos)
                n += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return n;
}

// CPU seconds of this process's threads, summed by name ("ssh-session", "sftp-client",
// "runtime"; the blocking pool's threads carry the program's own name).
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[line.substr(open + 1, close - open - 1)] += (utime + stime) / tick;
    }
    return out;
}

struct Setup {
    std::unique_ptr<testing::SshdServer> sshd;
    fs::path key, known_hosts, data_dir;
    ssh::SshContext ctx;
};

std::vector<std::string> sftp_argv(const Setup& s, const fs::path& batch, bool verbose = false,
                                   std::uint16_t port = 0) {
    std::vector<std::string> argv = {"sftp", "-q",    "-b", batch.string(),
                                     "-c",   kCipher, "-o", std::string("MACs=") + kMac};
    const auto login = openssh_login_options(s.key, s.known_hosts);
    argv.insert(argv.end(), login.begin(), login.end());
    argv.insert(argv.end(), {"-P", std::to_string(port ? port : s.sshd->port())});
    if (verbose) argv[1] = "-v";  // -q would silence ssh's diagnostics
    argv.push_back(testing::SshdServer::key_user() + "@127.0.0.1");
    return argv;
}

Run run_sftp(const Setup& s, const fs::path& work, const std::string& command, std::uint16_t port = 0) {
    const auto batch = work / "batch";
    std::ofstream(batch) << command << "\n";
    ::sync();  // no run pays for the write-back of the one before
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const double switches0 = switches(RUSAGE_CHILDREN);
    const auto t = Clock::now();
    const int status = testing::run_command(sftp_argv(s, batch, false, port));
    Run r;
    r.seconds = seconds_since(t);
    r.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    r.switches = switches(RUSAGE_CHILDREN) - switches0;
    r.ok = status == 0;
    return r;
}

template <typename T, typename E>
Run run_ours(asio::awaitable<std::expected<T, E>> body) {
    ::sync();  // no run pays for the write-back of the one before
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const double switches0 = switches(RUSAGE_SELF) - switches_of(bench::kDelayProxyThread);
    const auto threads0 = thread_cpu();
    const auto t = Clock::now();
    auto f = asio::co_spawn(bench_runtime().io(), std::move(body), asio::use_future);
    auto result = f.get();
    Run r;
    r.seconds = seconds_since(t);
    r.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    r.switches = switches(RUSAGE_SELF) - switches_of(bench::kDelayProxyThread) - switches0;
    for (auto& [name, cpu] : thread_cpu()) {
        auto before = threads0.find(name);
        const double used = cpu - (before == threads0.end() ? 0.0 : before->second);
        // The slow line's proxy runs in this process too; it is not the client's.
        if (name == bench::kDelayProxyThread) r.cpu -= used;
        else r.threads[name] = used;
    }
    r.ok = result.has_value();
    if (!result) std::fprintf(stderr, "velmora: %s\n", result.error().message.c_str());
    return r;
}

// Runs both clients `runs` times, alternating, and gives the medians (of the times and,
// separately, of the CPU times). `between(ours)` clears the way for the next run.
template <typename Ours, typename Theirs, typename Between>
std::pair<Run, Run> alternate(int runs, Ours ours, Theirs theirs, Between between) {
    std::vector<Run> a, b;
    for (int i = 0; i < runs; ++i) {
        between(true);
        a.push_back(ours());
        between(false);
        b.push_back(theirs());
    }
    auto median = [](std::vector<Run> v) {
        Run r;
        r.ok = std::all_of(v.begin(), v.end(), [](const Run& x) { return x.ok; });
        auto mid = [&](auto field) {
            std::vector<double> x;
            for (auto& e : v) x.push_back(e.*field);
            std::sort(x.begin(), x.end());
            return x[x.size() / 2];
        };
        r.seconds = mid(&Run::seconds);
        r.cpu = mid(&Run::cpu);
        r.switches = mid(&Run::switches);
        for (auto& e : v)
            if (e.seconds == r.seconds) r.threads = e.threads;
        return r;
    };
    return {median(a), median(b)};
}

void print_files(const char* what, std::size_t files, const Run& ours, const Run& theirs) {
    std::printf("%-28s velmora %7.2f s %7.1f files/s %s | sftp %7.2f s %7.1f files/s %s | ratio %.2f\n", what,
                ours.seconds, static_cast<double>(files) / ours.seconds, ours.ok ? "" : "FAILED", theirs.seconds,
                static_cast<double>(files) / theirs.seconds, theirs.ok ? "" : "FAILED", theirs.seconds / ours.seconds);
}

void print_pair(const char* what, double mib, const Run& ours, const Run& theirs) {
    std::printf("%-28s velmora %7.2f s %7.1f MiB/s %s | sftp %7.2f s %7.1f MiB/s %s | ratio %.2f\n", what, ours.seconds,
                mib / ours.seconds, ours.ok ? "" : "FAILED", theirs.seconds, mib / theirs.seconds,
                theirs.ok ? "" : "FAILED", theirs.seconds / ours.seconds);
    std::printf("%-28s CPU per GiB: velmora %.2f s, sftp+ssh %.2f s; velmora by thread:", "", ours.cpu * 1024.0 / mib,
                theirs.cpu * 1024.0 / mib);
    for (auto& [name, cpu] : ours.threads)
        if (cpu > 0) std::printf(" %s %.2f", name.c_str(), cpu * 1024.0 / mib);
    std::printf("\n%-28s context switches: velmora %.0f, sftp+ssh %.0f\n", "", ours.switches, theirs.switches);
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount()) return false;
        if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
        if (x.gcount() == 0) return true;
    }
}

void give_to_login_user(const fs::path& p) {
    const std::string user = testing::SshdServer::key_user();
    testing::run_command({"chown", "-R", user + ":" + user, p.string()});
}

// A connection of ours to `port` (the sshd, or a proxy in front of it) and its transfer
// session.
sftp::SftpSessionPtr connect_session(Setup& s, std::uint16_t port) {
    ssh::ConnectRequest request;
    request.host.address = "127.0.0.1";
    request.host.port = port;
    request.host.user = testing::SshdServer::key_user();
    request.host.key_path = s.key.string();
    auto id = ssh::connect_and_wait(bench_runtime(), s.ctx, request);
    if (!id && id.error().kind == ssh::ConnectError::Kind::unknown_host) {
        request.trust = id.error().fingerprint;
        id = ssh::connect_and_wait(bench_runtime(), s.ctx, request);
    }
    if (!id) {
        std::fprintf(stderr, "connect: %s\n", id.error().to_json().dump().c_str());
        return nullptr;
    }
    auto connection = *ssh::connection_by_id(*s.ctx.connections, *id);
    if (port == s.sshd->port()) {
        std::promise<std::string> algorithms;
        connection->session->post([&algorithms](ssh::SessionCore& core) {
            const char* cipher = ssh_get_cipher_out(core.raw());
            const char* mac = ssh_get_hmac_out(core.raw());
            algorithms.set_value(std::string(cipher ? cipher : "?") + ", MAC " + (mac ? mac : "?"));
        });
        std::printf("velmora (libssh) negotiated: cipher %s\n", algorithms.get_future().get().c_str());
    }
    auto opened = asio::co_spawn(bench_runtime().io(), transfer::transfer_session(connection), asio::use_future).get();
    if (!opened) {
        std::fprintf(stderr, "sftp session: %s\n", opened.error().message.c_str());
        return nullptr;
    }
    return *opened;
}

void write_random_file(const fs::path& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
}

// `count` files of `size` bytes (0: 1-64 KiB each) in folders of 100.
double write_tree(const fs::path& tree, std::size_t count, std::size_t size) {
    std::mt19937 gen(2);
    std::uniform_int_distribution<std::size_t> sizes(1024, 64 * 1024);
    std::string bytes(64 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto folder = tree / ("d" + std::to_string(i % std::max<std::size_t>(count / 100, 1)));
        fs::create_directories(folder);
        const std::size_t n = size ? size : sizes(gen);
        std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(n));
        total += n;
    }
    return static_cast<double>(total) / 1048576.0;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// One file each way and a tree each way, against sftp on `port`.
void file_and_tree(Setup& s, const sftp::SftpSessionPtr& session, const fs::path& work, std::uint16_t port,
                   std::size_t mib, std::size_t count, std::size_t file_size, int runs, const std::string& label) {
    auto& blocking = bench_runtime().blocking();
    const auto remote = work / "remote";
    const auto local = work / "local";
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto t = [&](const char* what) { return label + what; };
    if (mib > 0) {
        const auto big = remote / "big.bin";
        write_random_file(big, mib);
        give_to_login_user(remote);
        auto [down_ours, down_theirs] = alternate(
            runs,
            [&] {
                return run_ours(
                    transfer::download_path(blocking, session, big.string(), local / "ours.bin", nullptr, cancel));
            },
            [&] { return run_sftp(s, work, "get " + big.string() + " " + (local / "theirs.bin").string(), port); },
            [](bool) {});
        const bool down_same = same_file(big, local / "ours.bin") && same_file(big, local / "theirs.bin");
        print_pair(t("file download").c_str(), static_cast<double>(mib), down_ours, down_theirs);
        auto [up_ours, up_theirs] = alternate(
            runs,
            [&] {
                return run_ours(transfer::upload_path(blocking, session, local / "ours.bin",
                                                      (remote / "up_ours.bin").string(), nullptr, cancel));
            },
            [&] {
                return run_sftp(s, work,
                                "put " + (local / "theirs.bin").string() + " " + (remote / "up_theirs.bin").string(),
                                port);
            },
            [&](bool ours) { remove_quietly(remote / (ours ? "up_ours.bin" : "up_theirs.bin")); });
        const bool up_same = same_file(big, remote / "up_ours.bin") && same_file(big, remote / "up_theirs.bin");
        print_pair(t("file upload").c_str(), static_cast<double>(mib), up_ours, up_theirs);
        std::printf("%-28s contents identical: download %s, upload %s\n", "", down_same ? "yes" : "NO",
                    up_same ? "yes" : "NO");
        for (auto p : {big, local / "ours.bin", local / "theirs.bin", remote / "up_ours.bin", remote / "up_theirs.bin"})
            remove_quietly(p);
    }
    if (count > 0) {
        const auto tree = local / "tree";
        const double tree_mib = write_tree(tree, count, file_size);
        std::printf("%stree: %zu files, %.1f MiB\n", label.c_str(), count, tree_mib);
        auto [up_ours, up_theirs] = alternate(
            runs,
            [&] {
                return run_ours(
                    transfer::upload_path(blocking, session, tree, (remote / "tree_ours").string(), nullptr, cancel));
            },
            [&] {
                return run_sftp(s, work, "put -r " + tree.string() + " " + (remote / "tree_theirs").string(), port);
            },
            [&](bool ours) {
                remove_quietly(remote / (ours ? "tree_ours" : "tree_theirs"));
                give_to_login_user(remote);
            });
        print_files(t("tree upload").c_str(), count, up_ours, up_theirs);
        print_pair(t("tree upload").c_str(), tree_mib, up_ours, up_theirs);
        auto [down_ours, down_theirs] = alternate(
            runs,
            [&] {
                return run_ours(transfer::download_path(blocking, session, (remote / "tree_ours").string(),
                                                        local / "down_ours", nullptr, cancel));
            },
            [&] {
                return run_sftp(s, work,
                                "get -r " + (remote / "tree_theirs").string() + " " + (local / "down_theirs").string(),
                                port);
            },
            [&](bool ours) { remove_quietly(local / (ours ? "down_ours" : "down_theirs")); });
        print_files(t("tree download").c_str(), count, down_ours, down_theirs);
        print_pair(t("tree download").c_str(), tree_mib, down_ours, down_theirs);
        std::size_t checked = 0, equal = 0;
        for (auto& e : fs::recursive_directory_iterator(tree)) {
            if (!e.is_regular_file()) continue;
            const auto rel = fs::relative(e.path(), tree);
            ++checked;
            equal += same_file(e.path(), local / "down_ours" / rel) && same_file(e.path(), remote / "tree_ours" / rel);
        }
        std::printf("%-28s velmora's round trip: %zu of %zu files identical\n", "", equal, checked);
        for (auto p : {tree, local / "down_ours", local / "down_theirs", remote / "tree_ours", remote / "tree_theirs"})
            remove_quietly(p);
    }
}

// What each client keeps in flight per round trip on a slow line, and the throughput that
// allows at a round trip of 2 D.
void print_model(std::chrono::milliseconds d) {
    const double rtt = 2.0 * static_cast<double>(d.count()) / 1000.0;
    // Ours: 16 READs of 262,144 - 13 bytes (the window holds 17 packets, so they all fit);
    // 16 WRITEs of 32,768 - 25 - handle (4 bytes from OpenSSH's server).
    const double down = 16.0 * (262'144 - 13), up = 16.0 * (32'768 - 25 - 4);
    // OpenSSH's sftp: 64 requests of 32,768 bytes each way, its ssh a window of 2 MiB.
    const double theirs = std::min(64.0 * 32'768, 2'097'152.0);
    auto rate = [&](double bytes) { return bytes / rtt / 1048576.0; };
    std::printf(
        "model at D = %lld ms (round trip %.0f ms): bytes in flight per round trip: velmora download %.0f "
        "(%.0f MiB/s), upload %.0f (%.1f MiB/s); sftp %.0f each way (%.0f MiB/s)\n",
        static_cast<long long>(d.count()), rtt * 1000, down, rate(down), up, rate(up), theirs, rate(theirs));
}

// The receive window of our SFTP channel as the server sees it: a second sshd at
// LogLevel DEBUG2 logs the window each channel opens with and every adjustment.
void window_adjusts(const Setup& base, std::size_t mib) {
    Setup w;
    w.sshd = testing::SshdServer::start(
        {.extra_config = {std::string("Ciphers ") + kCipher, std::string("MACs ") + kMac, "LogLevel DEBUG2"}});
    if (!w.sshd) return;
    w.key = w.sshd->make_client_key("bench_key", "");
    w.data_dir = base.data_dir;
    w.known_hosts = base.known_hosts;
    w.ctx = base.ctx;
    auto session = connect_session(w, w.sshd->port());
    if (!session) return;
    const auto work = testing::make_temp_dir("velmora-bench-window");
    fs::permissions(work, fs::perms(0755));
    write_random_file(work / "w.bin", mib);
    give_to_login_user(work);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const Run r = run_ours(transfer::download_path(bench_runtime().blocking(), session, (work / "w.bin").string(),
                                                   work / "got.bin", nullptr, cancel));
    std::ifstream log(w.sshd->dir() / "sshd.log");
    std::string line, opened;
    std::vector<double> adjusts;
    while (std::getline(log, line)) {
        if (auto at = line.find("rcvd adjust "); at != std::string::npos)
            adjusts.push_back(std::stod(line.substr(at + 12)));
        if (line.find("ctype session") != std::string::npos) opened = line;
    }
    std::sort(adjusts.begin(), adjusts.end());
    double sum = 0;
    for (double a : adjusts) sum += a;
    std::printf(
        "window seen by sshd for velmora's %zu MiB download (%s): %zu adjustments, median %.0f bytes, "
        "largest %.0f, %.0f in all\n  last channel opening: %s\n",
        mib, r.ok ? "ok" : "FAILED", adjusts.size(), adjusts.empty() ? 0.0 : adjusts[adjusts.size() / 2],
        adjusts.empty() ? 0.0 : adjusts.back(), sum, opened.c_str());
    std::error_code ec;
    fs::remove_all(work, ec);
}

}  // namespace

// A big folder of links on a slow line: how long the listing takes with every link
// resolved, and how many came back as folders with their target.
void links_on_a_slow_line(Setup& s, const fs::path& work, std::size_t links, std::chrono::milliseconds d) {
    const auto root = work / "links";
    fs::create_directories(root / "target");
    for (std::size_t i = 0; i < links; ++i) fs::create_directory_symlink("target", root / ("l" + std::to_string(i)));
    give_to_login_user(root);
    auto proxy = bench::DelayProxy::start(s.sshd->port(), d);
    std::ofstream(s.known_hosts, std::ios::app)
        << "[127.0.0.1]:" << proxy->port() << " " << s.sshd->host_key_line() << "\n";
    auto session = connect_session(s, proxy->port());
    if (!session) return;
    std::size_t resolved = 0;
    auto list = [&resolved](sftp::SftpSessionPtr session, std::string path) -> asio::awaitable<ErrorOr<int>> {
        auto listing = transfer::list_folder(std::move(session), std::move(path));
        auto r = co_await std::move(listing);
        if (!r) co_return fail(transfer::sftp_error_text(r.error()));
        for (const auto& e : r->entries)
            if (e.is_symlink && e.is_dir && e.link_target == "target") ++resolved;
        co_return 0;
    };
    const Run ours = run_ours(list(session, root.string()));
    const Run theirs = run_sftp(s, work, "ls -l " + root.string(), proxy->port());
    std::printf("%zu links, D=%lldms: velmora listing %.2f s, %zu of %zu resolved | sftp ls -l %.2f s%s\n", links,
                static_cast<long long>(d.count()), ours.seconds, resolved, links, theirs.seconds,
                theirs.ok ? "" : " (failed)");
    std::error_code ec;
    fs::remove_all(root, ec);
}

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 10'000;
    const int runs = argc > 3 ? std::stoi(argv[3]) : 1;
    const std::size_t slow_mib = argc > 4 ? std::stoul(argv[4]) : 128;
    const std::size_t slow_files = argc > 5 ? std::stoul(argv[5]) : 300;
    const std::size_t tree_file_size = argc > 6 ? std::stoul(argv[6]) : 0;  // 0: 1-64 KiB each
    const std::size_t links = argc > 7 ? std::stoul(argv[7]) : 3'000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Setup s;
    s.sshd = testing::SshdServer::start(
        {.extra_config = {std::string("Ciphers ") + kCipher, std::string("MACs ") + kMac}});
    if (!s.sshd) {
        std::fprintf(stderr, "sshd: %s\n", testing::SshdServer::last_error().c_str());
        return 1;
    }
    s.key = s.sshd->make_client_key("bench_key", "");
    s.data_dir = testing::make_temp_dir("velmora-bench-sftp");
    s.known_hosts = s.data_dir / "ssh_known_hosts";
    std::ofstream(s.known_hosts) << "[127.0.0.1]:" << s.sshd->port() << " " << s.sshd->host_key_line() << "\n";
    s.ctx.connections = std::make_shared<ssh::ConnectionTable>();
    s.ctx.tab_connections = std::make_shared<ssh::TabConnections>();
    s.ctx.secrets = std::make_shared<secrets::Secrets>(nullptr);
    s.ctx.log = log::make_event_log(s.data_dir / "logs");
    s.ctx.data_dir = s.data_dir;
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("load average at start: %.1f %.1f %.1f; %d run(s) each, alternating, medians\n", load[0], load[1],
                load[2], runs);

    auto session = connect_session(s, s.sshd->port());
    if (!session) return 1;
    auto& blocking = bench_runtime().blocking();

    // Both clients' files live on the same file system; the remote side is a folder the
    // login user owns.
    const auto work = testing::make_temp_dir("velmora-bench-sftp-work");
    fs::permissions(work, fs::perms(0755));
    const auto remote = work / "remote";
    const auto local = work / "local";
    fs::create_directories(remote);
    fs::create_directories(local);
    give_to_login_user(remote);
    {
        const auto batch = work / "batch";
        std::ofstream(batch) << "pwd\n";
        std::string out;
        auto argv_v = sftp_argv(s, batch, true);
        argv_v.insert(argv_v.begin(), {"sh", "-c", "\"$0\" \"$@\" 2>&1 | grep -m2 'kex: .* cipher:'"});
        testing::run_command(argv_v, &out);
        std::printf("OpenSSH sftp negotiated:\n%s", out.c_str());
    }

    // 1. One large file on loopback.
    file_and_tree(s, session, work, 0, mib, 0, 0, runs, "loopback ");

    // The cost of one request: STATs one after the other (a file of a folder upload takes
    // six requests in turn: LSTAT, STAT, OPEN, WRITE, CLOSE, RENAME).
    {
        constexpr int kStats = 1000;
        auto stats = [](sftp::SftpSessionPtr s, std::string path) -> asio::awaitable<ErrorOr<int>> {
            for (int i = 0; i < kStats; ++i) {
                auto stating = s->stat(path);
                auto st = co_await std::move(stating);
                if (!st) co_return fail(transfer::sftp_error_text(st.error()));
            }
            co_return 0;
        };
        const Run r = run_ours(stats(session, work.string()));
        std::printf("one request answered, one after the other: velmora %.0f us each\n", r.seconds * 1e6 / kStats);
        const auto batch = work / "stats";
        {
            std::ofstream out(batch);
            for (int i = 0; i < kStats; ++i) out << "chmod 755 " << remote.string() << "\n";
        }
        const auto t = Clock::now();
        testing::run_command(sftp_argv(s, batch));
        std::printf(
            "one request answered, one after the other: sftp %.0f us each (chmod = SETSTAT, with its connect)\n",
            seconds_since(t) * 1e6 / kStats);
        // A hop to the blocking pool and back, which every local file step takes.
        auto hops = [](asio::thread_pool& pool) -> asio::awaitable<ErrorOr<int>> {
            for (int i = 0; i < kStats; ++i) {
                auto hop = on_pool(pool, [] { return 0; });
                co_await std::move(hop);
            }
            co_return 0;
        };
        const Run h = run_ours(hops(blocking));
        std::printf("one hop to the blocking pool and back: %.0f us each\n", h.seconds * 1e6 / kStats);
    }

    window_adjusts(s, 16);

    // 2. A tree of small files on loopback.
    file_and_tree(s, session, work, 0, 0, count, tree_file_size, runs, "loopback ");

    // 3. The slow line.
    for (auto d : {std::chrono::milliseconds(10), std::chrono::milliseconds(25)}) {
        if (slow_mib == 0 && slow_files == 0) break;
        auto proxy = bench::DelayProxy::start(s.sshd->port(), d);
        std::ofstream(s.known_hosts, std::ios::app)
            << "[127.0.0.1]:" << proxy->port() << " " << s.sshd->host_key_line() << "\n";
        print_model(d);
        auto slow = connect_session(s, proxy->port());
        if (!slow) return 1;
        const std::string label = "D=" + std::to_string(d.count()) + "ms ";
        file_and_tree(s, slow, work, proxy->port(), slow_mib, 0, 0, 1, label);
        file_and_tree(s, slow, work, proxy->port(), 0, slow_files, 4096, 1, label);
    }

    // 4. Links of a big folder on a slow line.
    if (links > 0) links_on_a_slow_line(s, work, links, std::chrono::milliseconds(150));

    std::error_code ec;
    fs::remove_all(work, ec);
    fs::remove_all(s.data_dir, ec);
    return 0;
}
