// What servers that lie about folders cost the program, measured in the built program
// (loopback host) against sshd with the scripted SFTP peer as its subsystem:
//   1. an honest listing of 500,000 entries through sftp_list: the program's peak and
//      lasting growth against the size of the answer, and against OpenSSH's own sftp
//      client listing the same folder (its peak resident size);
//   2. lying servers: a folder read that never ends, endless 200,000-byte names, a tree
//      without end (sftp_download and edit_open), a tree of 1.1 million entries, and 160
//      links whose STAT and READLINK are never answered: time to the answer, the
//      program's peak growth, and the answer.
// The figures are printed; the run fails only when something could not be measured.
//   build-*/bench/bench_sftp_limits
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process_memory.h"
#include "scratch_dir.h"
#include "sshd_fixture.h"
#include "velmora_process.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double mib(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Samples a process's resident size every 10 ms until stopped; keeps the peak.
class PeakWatch {
public:
    explicit PeakWatch(pid_t pid) : pid_(pid), peak_(resident_bytes(pid)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), resident_bytes(pid_));
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    std::size_t finish() {
        stop_ = true;
        thread_.join();
        return std::max(peak_.load(), resident_bytes(pid_));
    }

private:
    pid_t pid_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One sshd whose SFTP subsystem is the scripted peer in `mode`, and the program connected
// to it.
struct Setup {
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<VelmoraProcess> app;
    std::unique_ptr<ChannelSocket> channels;
    std::filesystem::path key;
    std::uint32_t id = 0;
};

std::unique_ptr<Setup> connect_to_peer(const std::string& mode, const fs::path& peer) {
    auto s = std::make_unique<Setup>();
    SshdOptions options;
    options.sftp_subsystem = peer.string() + " " + mode;
    s->sshd = SshdServer::start(options);
    if (!s->sshd) {
        std::fprintf(stderr, "sshd: %s\n", SshdServer::last_error().c_str());
        return nullptr;
    }
    s->key = s->sshd->make_client_key("id_bench", "");
    s->app = VelmoraProcess::start();
    if (!s->app) {
        std::fprintf(stderr, "program: %s\n", VelmoraProcess::last_error().c_str());
        return nullptr;
    }
    s->channels = s->app->open_channels("page1");
    json host = {{"name", "peer"},
                 {"address", "127.0.0.1"},
                 {"port", s->sshd->port()},
                 {"user", SshdServer::key_user()},
                 {"key_path", s->key.string()}};
    auto connected = s->app->call("ssh_connect",
                                  {{"host", host},
                                   {"remember", false},
                                   {"cols", 80},
                                   {"rows", 24},
                                   {"tabKey", 1},
                                   {"onData", "__channel__:100"},
                                   {"trust", s->sshd->host_fingerprint()}},
                                  "page1");
    if (!connected.ok) {
        std::fprintf(stderr, "connect: %s\n", connected.value.dump().c_str());
        return nullptr;
    }
    s->id = connected.value.get<std::uint32_t>();
    return s;
}

struct Measured {
    double seconds = 0;
    std::size_t growth = 0;   // peak above the start
    std::size_t lasting = 0;  // above the start, a moment after the answer
    std::size_t answer = 0;   // bytes of the answer's JSON
    CallResult result;
};

Measured measure(Setup& s, const std::string& command, const json& args) {
    Measured m;
    // The program's own start-up work settles first.
    std::this_thread::sleep_for(500ms);
    const auto start_rss = resident_bytes(s.app->pid());
    PeakWatch watch(s.app->pid());
    const auto t = Clock::now();
    m.result = s.app->call(command, args, "page1", 600s);
    m.seconds = std::chrono::duration<double>(Clock::now() - t).count();
    const auto peak = watch.finish();
    std::this_thread::sleep_for(1s);
    const auto after = resident_bytes(s.app->pid());
    m.growth = peak > start_rss ? peak - start_rss : 0;
    m.lasting = after > start_rss ? after - start_rss : 0;
    m.answer = m.result.value.dump().size();
    return m;
}

// OpenSSH's sftp client listing `path` on the same server: its peak resident size.
std::optional<std::size_t> reference_listing(Setup& s, const std::string& path, const fs::path& dir) {
    const auto batch = dir / "batch";
    std::ofstream(batch) << "ls -l " << path << "\n";
    const auto known = dir / "known_hosts";
    std::ofstream(known) << "[127.0.0.1]:" << s.sshd->port() << " " << s.sshd->host_key_line() << "\n";
    std::fflush(stdout);  // the child must not write out our buffered lines again
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!::freopen("/dev/null", "w", stdout)) ::_exit(127);
        ::execlp("sftp", "sftp", "-q", "-b", batch.c_str(), "-i", s.key.c_str(), "-o", "BatchMode=yes", "-o",
                 ("UserKnownHostsFile=" + known.string()).c_str(), "-P", std::to_string(s.sshd->port()).c_str(),
                 (SshdServer::key_user() + "@127.0.0.1").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

void print(const char* what, const Measured& m) {
    std::printf("%s: %.1f s, peak growth %.1f MiB, %.1f MiB a second later; answer %s\n", what, m.seconds,
                mib(m.growth), mib(m.lasting),
                m.result.ok ? ("ok, " + std::to_string(m.answer) + " bytes").c_str() : m.result.value.dump().c_str());
}

}  // namespace

int main() {
    // The login user runs the peer as the subsystem: a copy where that user may run it.
    const auto peer_dir = make_temp_dir("velmora-bench-peer");
    fs::permissions(peer_dir, fs::perms(0755));
    const auto peer = peer_dir / "sftp_peer";
    fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/tests/sftp/sftp_peer", peer);
    fs::permissions(peer, fs::perms(0755));
    ScratchDir local("velmora-bench-limits");
    int status = 0;

    {  // 1. an honest listing of 500,000 entries
        auto s = connect_to_peer("many:500000", peer);
        if (!s) return 1;
        auto m = measure(*s, "sftp_list", {{"id", s->id}, {"path", "/many"}});
        if (!m.result.ok) status = 1;
        print("sftp_list of 500,000 entries", m);
        std::printf("  peak growth / answer %.2f, lasting growth / answer %.2f\n",
                    static_cast<double>(m.growth) / static_cast<double>(std::max<std::size_t>(m.answer, 1)),
                    static_cast<double>(m.lasting) / static_cast<double>(std::max<std::size_t>(m.answer, 1)));
        if (auto theirs = reference_listing(*s, "/many", local.path()))
            std::printf(
                "  OpenSSH sftp ls -l of the same folder: peak resident %.1f MiB; ratio (our peak growth) %.2f\n",
                mib(*theirs), static_cast<double>(m.growth) / static_cast<double>(*theirs));
    }
    struct Case {
        const char* what;
        const char* mode;
        const char* command;
        json args;  // "id" added
    };
    const std::string down = (local.path() / "down").string();
    const Case cases[] = {
        {"sftp_list, a folder read that never ends", "endless-readdir", "sftp_list", {{"path", "/x"}}},
        {"sftp_list, endless 200,000-byte names", "huge-names", "sftp_list", {{"path", "/x"}}},
        {"sftp_download, a tree without end",
         "endless-tree",
         "sftp_download",
         {{"transfer", 1}, {"remote", "/tree"}, {"local", down + "-tree"}, {"onProgress", "__channel__:1"}}},
        {"edit_open, a tree without end",
         "endless-tree",
         "edit_open",
         {{"tabKey", 1},
          {"remote", "/tree"},
          {"transfer", 2},
          {"onProgress", "__channel__:2"},
          {"onEvent", "__channel__:3"}}},
        {"sftp_download, a tree of 1.1 million entries",
         "wide:1100:1000",
         "sftp_download",
         {{"transfer", 3}, {"remote", "/wide"}, {"local", down + "-wide"}, {"onProgress", "__channel__:4"}}},
        {"sftp_list, 160 links never answered", "silent-links:160", "sftp_list", {{"path", "/links"}}},
    };
    for (const auto& c : cases) {
        auto s = connect_to_peer(c.mode, peer);
        if (!s) return 1;
        json args = c.args;
        args["id"] = s->id;
        print(c.what, measure(*s, c.command, args));
    }
    std::error_code ec;
    fs::remove_all(peer_dir, ec);
    return status;
}
