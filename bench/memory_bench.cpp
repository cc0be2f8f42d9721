// Memory of the program in its window, under Xvfb: the program and every process it starts
// (WebKit's network and web processes), as PSS and RSS, idle after start-up and with terminal
// tabs that each received 1 MiB of output from a real sshd on loopback. Once with the web
// view's defaults and once with the program's tunings; idle also with each tuning alone, so
// that what each saves shows. The sum is compared with the published idle figure of a typical
// Electron SSH client (about 670 MB) as a ratio. PSS splits shared pages between the
// processes that map them, so the figures hold only while no other program of this kind
// runs on the machine.
//   build/bench/bench_memory [tabs=20]      (0: idle only)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sshd_fixture.h"
#include "window_test_env.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using velmora::testing::SshdServer;
using namespace std::chrono_literals;

namespace {

constexpr double kElectronIdleMb = 670.0;     // published idle figure of a typical Electron SSH client
constexpr double kGoalMb = 200.0;             // the whole program with 20 connections
constexpr int search_x = 125, search_y = 63;  // the host search field in the window

using velmora::testing::read_file;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Usage {
    std::string name;
    long pss_kib = 0, rss_kib = 0;
};

// PSS and RSS of one process from smaps_rollup; its name from argv[0].
Usage usage_of(pid_t pid) {
    Usage u;
    std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    u.name = fs::path(cmd.substr(0, cmd.find('\0'))).filename().string();
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) u.pss_kib = std::stol(line.substr(4));
        else if (line.starts_with("Rss:")) u.rss_kib = std::stol(line.substr(4));
    }
    return u;
}

// The process and all its descendants.
std::vector<pid_t> tree_of(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children.emplace(ppid, std::stoi(name));
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [a, b] = children.equal_range(out[i]);
        for (auto it = a; it != b; ++it) out.push_back(it->second);
    }
    return out;
}

struct Figures {
    std::vector<Usage> processes;
    long pss_kib = 0, rss_kib = 0;
};

Figures measure(pid_t program) {
    Figures f;
    for (pid_t pid : tree_of(program)) {
        Usage u = usage_of(pid);
        if (u.rss_kib == 0) continue;
        f.pss_kib += u.pss_kib;
        f.rss_kib += u.rss_kib;
        f.processes.push_back(std::move(u));
    }
    return f;
}

double mib(long kib) { return kib / 1024.0; }
double mb(long kib) { return kib * 1024.0 / 1e6; }

void print(const std::string& title, const Figures& f) {
    std::printf("-- %s\n", title.c_str());
    for (const auto& p : f.processes)
        std::printf("   %-24s PSS %7.1f MiB   RSS %7.1f MiB\n", p.name.c_str(), mib(p.pss_kib), mib(p.rss_kib));
    std::printf("   %-24s PSS %7.1f MiB   RSS %7.1f MiB   (PSS %.0f MB: %.2f x the Electron client's idle %.0f MB)\n",
                "sum", mib(f.pss_kib), mib(f.rss_kib), mb(f.pss_kib), mb(f.pss_kib) / kElectronIdleMb, kElectronIdleMb);
    std::fflush(stdout);
}

struct Run {
    bool ok = false;
    Figures idle, loaded;
};

// One start of the program with VELMORA_WEBVIEW_DEFAULTS=`defaults`; `tabs` tabs are opened
// and fed (none: idle only).
Run run_program(const SshdServer& sshd, const fs::path& key, const std::string& defaults, int tabs) {
    Run run;
    TempHome home;
    WindowManager wm(home);
    if (!wm.running()) {
        std::fprintf(stderr, "openbox did not start\n");
        return run;
    }
    const fs::path data = home.root() / "data";
    fs::create_directories(data);
    const std::string port = std::to_string(sshd.port());
    std::string hosts;
    for (int i = 1; i <= std::max(tabs, 1); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%02d", i);
        hosts += std::string(i > 1 ? "," : "") + R"({"name":")" + name + R"(","address":"127.0.0.1","port":)" + port +
                 R"(,"user":")" + SshdServer::key_user() + R"(","key_path":")" + key.string() + R"(","tunnels":[]})";
    }
    std::ofstream(data / "store.json")
        << R"({"version":1,"hosts":[)" << hosts
        << R"(],"settings":{"scrollback":10000,"font_size":14,"paste_dir":"~/velmora-paste","voice_model":"","voice_lang":"","language":"de"}})";
    std::ofstream(data / "known_hosts") << "[127.0.0.1]:" << port << " " << sshd.host_key_line() << "\n";
    // Where the sessions mark that their output is written; the login user is not root.
    const fs::path marks = home.root() / "marks";
    fs::create_directories(marks);
    fs::permissions(home.root(), fs::perms::all, fs::perm_options::add);
    fs::permissions(marks, fs::perms::all, fs::perm_options::add);

    std::vector<std::string> env = {"VELMORA_DATA_DIR=" + data.string(), "https_proxy=http://127.0.0.1:9",
                                    "HTTPS_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
                                    "VELMORA_WEBVIEW_DEFAULTS=" + defaults};
    DriverProcess app(fs::path(VELMORA_PROGRAM), {}, home.environment(env), home.root());
    const fs::path log = data / "logs" / "current.jsonl";
    auto id = find_window(app.pid());
    if (!id || !wait_for([&] { return read_file(log).find("\"ui_ready\"") != std::string::npos; }, 90s)) {
        std::fprintf(stderr, "the program showed no ready page\n");
        return run;
    }
    auto at = window_geometry(*id);
    std::this_thread::sleep_for(4s);
    run.idle = measure(app.pid());

    auto click = [&](int x, int y) {
        xdotool("mousemove --sync " + std::to_string(at->x + x) + " " + std::to_string(at->y + y) + " click 1");
    };
    for (int i = 1; i <= tabs; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%02d", i);
        click(search_x, search_y);
        xdotool("key --delay 20 ctrl+a");
        xdotool(std::string("type --delay 10 ") + name);
        xdotool("key Return");
        if (!wait_for([&] { return count_of(read_file(log), "\"connect_ok\"") >= std::size_t(i); }, 60s)) {
            std::fprintf(stderr, "tab %d did not connect\n", i);
            return run;
        }
        std::this_thread::sleep_for(500ms);
        const fs::path mark = marks / name;
        xdotool("type --delay 5 'yes velmora-bench-output | head -c 1048576; touch " + mark.string() + "'");
        xdotool("key Return");
        if (!wait_for([&] { return fs::exists(mark); }, 120s)) {
            std::fprintf(stderr, "tab %d did not receive its output\n", i);
            return run;
        }
    }
    if (tabs > 0) {
        std::this_thread::sleep_for(5s);
        run.loaded = measure(app.pid());
    }
    run.ok = true;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (!velmora::test::start_private_xvfb()) return 1;
    const int tabs = argc > 1 ? std::atoi(argv[1]) : 20;
    auto sshd = SshdServer::start();
    if (!sshd) {
        std::fprintf(stderr, "sshd: %s\n", SshdServer::last_error().c_str());
        return 1;
    }
    const fs::path key = sshd->make_client_key("id_bench", "");

    std::printf("bench_memory: the program in its window under Xvfb; %d tabs with 1 MiB of output each\n", tabs);
    Run before = run_program(*sshd, key, "all", tabs);
    if (!before.ok) return 1;
    print("WebKit defaults, idle", before.idle);
    if (tabs > 0) print("WebKit defaults, " + std::to_string(tabs) + " tabs", before.loaded);
    Run after = run_program(*sshd, key, "", tabs);
    if (!after.ok) return 1;
    print("tuned, idle", after.idle);
    if (tabs > 0) print("tuned, " + std::to_string(tabs) + " tabs", after.loaded);

    std::printf("-- what each tuning alone saves, idle (sums, against WebKit defaults: PSS %.1f MiB, RSS %.1f MiB)\n",
                mib(before.idle.pss_kib), mib(before.idle.rss_kib));
    const std::pair<const char*, const char*> alone[] = {
        {"software compositing (no GPU)", "cache,pagecache"},
        {"document-viewer cache model", "accel,pagecache"},
        {"no page cache", "accel,cache"},
    };
    for (const auto& [what, keep] : alone) {
        Run r = run_program(*sshd, key, keep, 0);
        if (!r.ok) return 1;
        std::printf("   %-32s PSS %7.1f MiB (saves %6.1f)   RSS %7.1f MiB (saves %6.1f)\n", what, mib(r.idle.pss_kib),
                    mib(before.idle.pss_kib - r.idle.pss_kib), mib(r.idle.rss_kib),
                    mib(before.idle.rss_kib - r.idle.rss_kib));
    }
    if (tabs > 0)
        std::printf(
            "-- tuned with %d tabs: PSS %.0f MB (goal under %.0f MB), %.2f x the Electron client's idle figure\n", tabs,
            mb(after.loaded.pss_kib), kGoalMb, mb(after.loaded.pss_kib) / kElectronIdleMb);
    return 0;
}
