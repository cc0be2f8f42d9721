// Uploads and downloads against OpenSSH's sshd (internal-sftp), through the fault proxy
// where the line is frozen or cut: round trips byte for byte, the ".part" names, modes and
// links of replaced files, what the walks leave out, cancellation, and what remains after
// a failure (no ".part", the old target, no descriptor left open).
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <velmora/base/runtime.h>
#include <velmora/transfer/connection_sessions.h>
#include <velmora/transfer/download.h>
#include <velmora/transfer/upload.h>

#include "scratch_dir.h"
#include "sftp_test_util.h"
#include "ssh_harness.h"
#include "sshd_login.h"
#include "tcp_proxy.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testing::give_to_key_user;
using velmora::testing::SshdServer;

std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Every regular file below `root` by relative path, with its content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        if (fs::is_regular_file(e.symlink_status())) out[rel] = slurp(e.path());
        else if (fs::is_directory(e.symlink_status())) out[rel + "/"] = "";
    }
    return out;
}

bool any_part_below(const fs::path& root) {
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.path().string().ends_with(".part")) return true;
    return false;
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Records the percentages of a call; `hook` runs after each one (to cancel, to freeze).
class Recorder : public Channel {
public:
    void send(const nlohmann::ordered_json& message) override {
        int value = message.get<int>();
        {
            std::lock_guard lock(mutex_);
            values_.push_back(value);
        }
        if (hook) hook(value);
    }
    void send_bytes(std::span<const std::byte>) override {}
    std::vector<int> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::function<void(int)> hook;

private:
    mutable std::mutex mutex_;
    std::vector<int> values_;
};

// A recorder that runs `act` once, at the first percentage reported: to freeze or cut the
// line in the middle of a copy.
std::shared_ptr<Recorder> acting_once(std::function<void()> act) {
    auto recorder = std::make_shared<Recorder>();
    recorder->hook = [act = std::move(act), done = std::make_shared<std::atomic<bool>>(false)](int) {
        if (!done->exchange(true)) act();
    };
    return recorder;
}

class Transfers : public ::testing::Test {
protected:
    void start(bool through_proxy = false, ClientSettings settings = {}, velmora::testing::SshdOptions options = {}) {
        sshd = SshdServer::start(std::move(options));
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        auto host = ssh::testing::key_host(*sshd, sshd->make_client_key("id", ""));
        if (through_proxy) {
            proxy = velmora::testing::TcpProxy::start(sshd->port());
            host.port = proxy->port();
        }
        auto connected = ssh::testing::connect_trusting(h, ssh::testing::request_for(host));
        ASSERT_TRUE(connected);
        id = *connected;
        auto opened = run(rt, transfer_session(*ssh::connection_by_id(*h.ctx.connections, id), settings));
        ASSERT_TRUE(opened) << opened.error().message;
        session = *opened;
        give_to_key_user(remote_dir.path());
        fs::permissions(remote_dir.path(), fs::perms(0755));
    }
    fs::path remote(const std::string& rel) const { return remote_dir.path() / rel; }
    fs::path local(const std::string& rel) const { return local_dir.path() / rel; }

    ErrorOr<TransferSummary> upload(const fs::path& from, const fs::path& to, ProgressSink* sink = nullptr) {
        return in_words(run(rt, upload_path(rt.blocking(), session, from, to.string(), sink, cancel)));
    }
    ErrorOr<TransferSummary> download(const fs::path& from, const fs::path& to, ProgressSink* sink = nullptr) {
        return in_words(run(rt, download_path(rt.blocking(), session, from.string(), to, sink, cancel)));
    }

    Runtime rt{4, 2};
    ssh::testing::Harness h;
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<velmora::testing::TcpProxy> proxy;
    std::uint32_t id = 0;
    SftpSessionPtr session;
    velmora::testing::ScratchDir remote_dir{"velmora-xfer-remote"};
    velmora::testing::ScratchDir local_dir{"velmora-xfer-local"};
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Transfers, FilesAndTreesComeBackByteForByte) {
    start();
    fs::create_directories(local("tree/a/b/c"));
    fs::create_directories(local("tree/empty"));
    put(local("tree/zero"), "");
    put(local("tree/one"), "x");
    put(local("tree/a/mid"), random_text(100'000, 1));
    put(local("tree/a/b/c/big"), random_text(3'000'001, 2));
    put(local("tree/a/b/Ünïcode name"), random_text(70'000, 3));

    auto recorder = std::make_shared<Recorder>();
    ProgressSink sink{recorder};
    auto up = upload(local("tree"), remote("up"), &sink);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->files, 5u);
    EXPECT_EQ(up->skipped, 0u);
    EXPECT_EQ(tree_of(remote("up")), tree_of(local("tree")));
    EXPECT_FALSE(any_part_below(remote_dir.path()));
    auto values = recorder->values();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "a percentage sent twice";

    auto recorder2 = std::make_shared<Recorder>();
    ProgressSink sink2{recorder2};
    auto down = download(remote("up"), local("down"), &sink2);
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->files, 5u);
    EXPECT_EQ(down->skipped, 0u);
    EXPECT_EQ(tree_of(local("down")), tree_of(local("tree")));
    EXPECT_FALSE(any_part_below(local_dir.path()));
    EXPECT_EQ(recorder2->values().back(), 100);

    // One file each way; a 100,000-byte file sends 32, 65, 98 and 100.
    auto rec3 = std::make_shared<Recorder>();
    ProgressSink sink3{rec3};
    auto one = upload(local("tree/a/mid"), remote("mid"), &sink3);
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->files, 1u);
    EXPECT_EQ(rec3->values(), (std::vector<int>{32, 65, 98, 100}));
    auto back = download(remote("mid"), local("mid"));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(slurp(local("mid")), slurp(local("tree/a/mid")));
    // An empty file: no percentage at all.
    auto rec4 = std::make_shared<Recorder>();
    ProgressSink sink4{rec4};
    ASSERT_TRUE(download(remote("up/zero"), local("zero"), &sink4));
    EXPECT_TRUE(rec4->values().empty());
    EXPECT_TRUE(fs::exists(local("zero")));
}

TEST_F(Transfers, ReplacedFilesKeepTheirModeAndLinksAreFollowedOrReplaced) {
    start();
    put(local("new"), "new content");
    put(remote("suid"), "old");
    put(remote("target"), "old target");
    fs::create_symlink("target", remote("link"));
    fs::create_symlink("missing", remote("dangling"));
    give_to_key_user(remote_dir.path());
    ASSERT_EQ(::chmod(remote("suid").c_str(), 04755), 0);  // after the chown, which clears it

    ASSERT_TRUE(upload(local("new"), remote("suid")));
    EXPECT_EQ(slurp(remote("suid")), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(remote("suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);

    ASSERT_TRUE(upload(local("new"), remote("link")));
    EXPECT_TRUE(fs::is_symlink(remote("link")));
    EXPECT_EQ(slurp(remote("target")), "new content");

    ASSERT_TRUE(upload(local("new"), remote("dangling")));
    EXPECT_FALSE(fs::is_symlink(remote("dangling")));
    EXPECT_EQ(slurp(remote("dangling")), "new content");
    EXPECT_FALSE(fs::exists(remote("missing")));
    EXPECT_FALSE(any_part_below(remote_dir.path()));

    // A remote folder is refused before the local file is looked at.
    fs::create_directory(remote("folder"));
    give_to_key_user(remote("folder"));
    auto onto_folder = upload(local("nothing here"), remote("folder"));
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().message, remote("folder").string() + " ist ein Ordner.");
    auto missing = upload(local("nothing here"), remote("x"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with(local("nothing here").string() + " nicht lesbar: "))
        << missing.error().message;
    // A remote file where a folder of the upload belongs.
    fs::create_directories(local("t/sub"));
    put(local("t/sub/f"), "f");
    put(remote("t2"), "");
    fs::create_directory(remote("t3"));
    put(remote("t3/sub"), "");
    give_to_key_user(remote_dir.path());
    auto blocked = upload(local("t"), remote("t3"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, remote("t3").string() + "/sub ist eine Datei.");
}

TEST_F(Transfers, TheWalksLeaveOutWhatTheyCannotCopyAndCountIt) {
    start();
    fs::create_directories(local("tree/sub"));
    put(local("tree/sub/plain"), "plain");
    put(local("tree/locked"), "locked");
    fs::permissions(local("tree/locked"), fs::perms::none);
    ASSERT_EQ(::mkfifo(local("tree/fifo").c_str(), 0644), 0);
    fs::create_symlink("sub/plain", local("tree/link"));
    fs::create_directory_symlink("sub", local("tree/dirlink"));
    put(local("tree/bad\xff\xfe"), "not UTF-8");
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", local("tree/sock").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto up = upload(local("tree"), remote("up"));
    if (::geteuid() == 0) {
        // Root reads the locked file: it is uploaded.
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(up->files, 2u);
        // fifo, link, dirlink, the name that is not UTF-8, the socket.
        EXPECT_EQ(up->skipped, 5u);
        EXPECT_EQ(slurp(remote("up/sub/plain")), "plain");
        EXPECT_FALSE(fs::exists(fs::symlink_status(remote("up/fifo"))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(remote("up/link"))));
    } else {
        ASSERT_FALSE(up);
        EXPECT_TRUE(up.error().message.starts_with("Fehler bei „locked“: ")) << up.error().message;
    }

    // Case duplicates, links (an absolute one included) and other kinds: left out, nothing
    // written outside the target. Names Windows could not hold are ordinary names here.
    fs::create_directories(remote("r/CON"));
    put(remote("r/CON/inside"), "in");
    put(remote("r/aux.txt"), "x");
    put(remote("r/ends."), "x");
    put(remote("r/back\\slash"), "x");
    put(remote("r/12:00.log"), "x");
    put(remote("r/Readme.md"), "first");
    put(remote("r/README.md"), "second");
    put(remote("r/ok"), "ok");
    fs::create_symlink("/etc/passwd", remote("r/abs"));
    fs::create_symlink("../../..", remote("r/up"));
    ASSERT_EQ(::mkfifo(remote("r/pipe").c_str(), 0644), 0);
    give_to_key_user(remote_dir.path());
    auto down = download(remote("r"), local("r"));
    ASSERT_TRUE(down) << down.error().message;
    // ok, one of the two readmes, CON/inside, aux.txt, ends., back\slash, 12:00.log.
    EXPECT_EQ(down->files, 7u);
    // The other readme, abs, up, pipe.
    EXPECT_EQ(down->skipped, 4u);
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(local("r"))) names.insert(e.path().filename().string());
    EXPECT_EQ(names.size(), 7u);
    EXPECT_TRUE(names.contains("ok"));
    EXPECT_EQ(slurp(local("r/CON/inside")), "in");
    EXPECT_EQ(slurp(local("r/12:00.log")), "x");
    std::set<std::string> top;
    for (auto& e : fs::directory_iterator(local_dir.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"r", "tree"}));
}

// Names that are not UTF-8 (Linux allows any bytes): the folder download asks for them by
// their exact bytes and gives the local copies the same bytes. Two such names that differ
// only in bytes that decode alike are two files, not case duplicates.
TEST_F(Transfers, NamesThatAreNotUtf8ComeDownWithTheirExactBytes) {
    start();
    const std::string bad_file = "bad\xffname";
    const std::string bad_dir = "dir\xfe";
    fs::create_directories(remote("r/" + bad_dir));
    put(remote("r/" + bad_file), "first");
    put(remote("r/" + bad_dir + "/in\xfd.txt"), "inside");
    put(remote("r/a\xff"), "a-ff");
    put(remote("r/a\xfe"), "a-fe");
    put(remote("r/z-after"), "after");
    give_to_key_user(remote_dir.path());
    auto down = download(remote("r"), local("r"));
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->files, 5u);
    EXPECT_EQ(down->skipped, 0u);
    EXPECT_EQ(tree_of(local("r")), tree_of(remote("r")));
    EXPECT_EQ(slurp(local("r/" + bad_dir + "/in\xfd.txt")), "inside");
    EXPECT_FALSE(any_part_below(local("r")));
    // The entry by itself, as the page names it (U+FFFD for the byte), cannot be reached.
    const auto shown = remote("r/bad\xEF\xBF\xBDname");
    auto direct = download(shown, local("direct"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message,
              "„" + shown.string() +
                  "“ lässt sich nicht ansprechen: Sein Name ist auf dem Server kein gültiges "
                  "UTF-8 (\xEF\xBF\xBD steht für unlesbare Bytes). Benenne ihn im Terminal um.");
    EXPECT_FALSE(fs::exists(local("direct")));
}

TEST_F(Transfers, ACancelledCopyLeavesNoPartAndTheOldTarget) {
    start();
    put(local("big"), random_text(40'000'000, 5));
    put(remote("big"), "old remote");
    put(local("got"), "old local");
    give_to_key_user(remote_dir.path());
    const auto fds = open_fds();

    auto recorder = std::make_shared<Recorder>();
    recorder->hook = [this](int) { cancel->store(true); };
    ProgressSink sink{recorder};
    auto up = upload(local("big"), remote("big"), &sink);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, kCancelled);
    EXPECT_EQ(slurp(remote("big")), "old remote");
    // The REMOVE of the ".part" is sent, not awaited; the server answers in order.
    ASSERT_TRUE(run(rt, session->stat(remote_dir.path().string())));
    EXPECT_FALSE(any_part_below(remote_dir.path()));

    cancel->store(false);
    fs::remove(remote("big"));
    ASSERT_TRUE(upload(local("big"), remote("big")));
    ProgressSink sink2{recorder};
    auto down = download(remote("big"), local("got"), &sink2);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, kCancelled);
    EXPECT_EQ(slurp(local("got")), "old local");
    EXPECT_FALSE(any_part_below(local_dir.path()));

    // A flag set before the call: a folder transfer ends before anything is made.
    fs::create_directory(local("tree"));
    auto early = upload(local("tree"), remote("tree"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, kCancelled);
    EXPECT_FALSE(fs::exists(remote("tree")));
    std::this_thread::sleep_for(200ms);  // the dropped handles' CLOSE went out
    EXPECT_EQ(open_fds(), fds);
}

// The SFTP channel's receive window, as the server logs it (LogLevel DEBUG2): libssh on
// its own would top it up to 1,280,000 bytes only, in steps of about 640 KB; the client
// widens it to room for all 16 READs in flight, in steps of at least half of that.
TEST_F(Transfers, TheChannelWindowHoldsEveryReadInFlight) {
    start(false, {}, velmora::testing::SshdOptions{.extra_config = {"LogLevel DEBUG2"}});
    put(remote("big"), random_text(16'000'000, 13));
    give_to_key_user(remote_dir.path());
    ASSERT_TRUE(download(remote("big"), local("big")));
    EXPECT_EQ(slurp(local("big")), slurp(remote("big")));
    std::ifstream log(sshd->dir() / "sshd.log");
    std::string line;
    std::uint64_t largest = 0, count = 0;
    while (std::getline(log, line)) {
        if (auto at = line.find("rcvd adjust "); at != std::string::npos) {
            largest = std::max<std::uint64_t>(largest, std::stoull(line.substr(at + 12)));
            ++count;
        }
    }
    EXPECT_GE(largest, 2'097'152u);
    // 16 MB in adjustments of half the window or more: a handful, not dozens.
    EXPECT_LT(count, 20u);
}

// The line freezes in the middle of a copy: the request times out, nothing is left
// behind locally and the old target stays.
TEST_F(Transfers, AFrozenLineFailsTheCopyWithinTheTimeOut) {
    start(true, ClientSettings{10s, 2s});
    put(remote("big"), random_text(40'000'000, 6));
    put(local("got"), "old local");
    give_to_key_user(remote_dir.path());
    const auto fds = open_fds();
    auto recorder = acting_once([this] { proxy->freeze(); });
    ProgressSink sink{recorder};
    const auto began = std::chrono::steady_clock::now();
    auto down = download(remote("big"), local("got"), &sink);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "Übertragung fehlgeschlagen: Der Server antwortet nicht.");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(slurp(local("got")), "old local");
    EXPECT_FALSE(any_part_below(local_dir.path()));

    // The time-out ended the session: an upload on it fails at once (the connection's
    // slot would open a new session for the next command).
    put(local("up"), random_text(10'000'000, 7));
    auto up = upload(local("up"), remote("up"));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, "Die SFTP-Sitzung ist beendet.");
    EXPECT_LE(open_fds(), fds);  // the ended session's socket is closed as well
}

// The line freezes in the middle of an upload: a WRITE times out, the old target stays.
// The CLOSE and the REMOVE of the ".part" file that follow are sent, not awaited, so the
// upload fails after one request time-out, not after one for the REMOVE too.
TEST_F(Transfers, AFrozenLineFailsAnUploadWithinOneTimeOut) {
    start(true, ClientSettings{10s, 4s});
    put(local("up"), random_text(40'000'000, 9));
    put(remote("up"), "old remote");
    give_to_key_user(remote_dir.path());
    const auto fds = open_fds();
    std::atomic<std::chrono::steady_clock::time_point> frozen_at{};
    auto recorder = acting_once([&] {
        frozen_at = std::chrono::steady_clock::now();
        proxy->freeze();
    });
    ProgressSink sink{recorder};
    auto up = upload(local("up"), remote("up"), &sink);
    const auto since_freeze = std::chrono::steady_clock::now() - frozen_at.load();
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, "Übertragung fehlgeschlagen: Der Server antwortet nicht.");
    EXPECT_LT(since_freeze, 6s);  // 1.5 x the request time-out
    EXPECT_EQ(slurp(remote("up")), "old remote");
    EXPECT_LE(open_fds(), fds);  // the time-out ended the session: its socket is closed as well
}

// The processes serving the test's connection (the listener's descendants).
std::vector<pid_t> descendants_of(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[static_cast<pid_t>(std::stol(name))] = ppid;
    }
    std::vector<pid_t> out;
    for (auto [pid, ppid] : parent) {
        for (pid_t p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

enum class Stall { line_frozen, server_stopped };

struct CancelCase {
    bool upload;
    Stall stall;
};

class CancelDuringAWait : public Transfers, public ::testing::WithParamInterface<CancelCase> {
protected:
    void stall(Stall how) {
        if (how == Stall::line_frozen) return proxy->freeze();
        stopped = descendants_of(sshd->pid());
        for (pid_t p : stopped) ::kill(p, SIGSTOP);
    }
    void unstall(Stall how) {
        if (how == Stall::line_frozen) return proxy->resume();
        for (pid_t p : stopped) ::kill(p, SIGCONT);
        stopped.clear();
    }
    void TearDown() override {
        for (pid_t p : stopped) ::kill(p, SIGCONT);
    }
    std::vector<pid_t> stopped;
};

// A cancel while a request waits for a server that does not answer (the line frozen, or
// the server's processes stopped): the transfer ends with "Abgebrochen." within a second
// (the bound is generous for a loaded machine, and far below the 30 s request time-out),
// leaves nothing locally, and the old target stays. Once the server answers again, the
// session goes on: the late answers are dropped, and the ".part" of an upload is removed
// by the REMOVE that was sent without waiting.
TEST_P(CancelDuringAWait, EndsTheTransferAtOnce) {
    const CancelCase c = GetParam();
    start(true, ClientSettings{10s, 30s});
    put(local("up"), random_text(40'000'000, 11));
    put(remote("up"), "old remote");
    put(remote("down"), random_text(40'000'000, 12));
    put(local("down"), "old local");
    give_to_key_user(remote_dir.path());

    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    std::thread canceller;
    auto recorder = acting_once([&] {
        stall(c.stall);
        canceller = std::thread([&] {
            std::this_thread::sleep_for(500ms);  // the copy is waiting for an answer by now
            cancelled_at = std::chrono::steady_clock::now();
            cancel->store(true);
        });
    });
    ProgressSink sink{recorder};
    auto result = c.upload ? upload(local("up"), remote("up"), &sink) : download(remote("down"), local("down"), &sink);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(canceller.joinable());
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kCancelled);
    EXPECT_LT(ended - cancelled_at.load(), 5s);
    EXPECT_FALSE(any_part_below(local_dir.path()));
    EXPECT_EQ(slurp(local("down")), "old local");
    EXPECT_EQ(slurp(remote("up")), "old remote");

    unstall(c.stall);
    cancel->store(false);
    put(remote("small"), "small");
    give_to_key_user(remote_dir.path());
    auto again = download(remote("small"), local("small"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(slurp(local("small")), "small");
    // The server answers in order: the REMOVE sent before that download has been done.
    EXPECT_FALSE(any_part_below(remote_dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Table, CancelDuringAWait,
                         ::testing::Values(CancelCase{true, Stall::line_frozen},
                                           CancelCase{true, Stall::server_stopped},
                                           CancelCase{false, Stall::line_frozen},
                                           CancelCase{false, Stall::server_stopped}),
                         [](const auto& info) {
                             return std::string(info.param.upload ? "Upload" : "Download") +
                                    (info.param.stall == Stall::line_frozen ? "LineFrozen" : "ServerStopped");
                         });

// The line is cut, or the server killed, in the middle of a copy: the client's text.
TEST_F(Transfers, ACutLineOrAKilledServerFailsTheCopy) {
    start(true);
    put(local("up"), random_text(40'000'000, 8));
    put(remote("up"), "old remote");
    give_to_key_user(remote_dir.path());
    const auto fds = open_fds();
    auto recorder = acting_once([this] { proxy->cut(); });
    ProgressSink sink{recorder};
    auto up = upload(local("up"), remote("up"), &sink);
    ASSERT_FALSE(up);
    const auto& text = up.error().message;
    EXPECT_EQ(text, "Übertragung fehlgeschlagen: Die SFTP-Sitzung ist beendet.");
    EXPECT_EQ(slurp(remote("up")), "old remote");
    // Later transfers on the ended session fail at once.
    auto down = download(remote("up"), local("got"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "Die SFTP-Sitzung ist beendet.");
    EXPECT_FALSE(fs::exists(local("got.part")));
    // The session's own socket went with the line; nothing of the copy stays open.
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(open_fds(), fds);
}

}  // namespace
}  // namespace velmora::transfer::testing
