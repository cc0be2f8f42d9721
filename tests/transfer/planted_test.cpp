// What another account can put where a transfer writes, against OpenSSH's sshd
// (internal-sftp): links and foreign files planted at a ".part" name or in a folder
// download's tree, locally and on the server, are never written through and nothing
// outside the chosen target changes; leftovers of our own are replaced; a FIFO on the
// server is refused before it is opened; a failed upload leaves no ".part" behind.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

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

namespace fs = std::filesystem;
using velmora::testing::give_to_key_user;
using velmora::testing::SshdServer;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

bool any_part_below(const fs::path& root) {
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.path().string().ends_with(".part")) return true;
    return false;
}

// Every entry below `root` with its kind and content, links by their target: what must
// not change outside a transfer's target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        const auto st = e.symlink_status();
        if (fs::is_symlink(st)) out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (fs::is_regular_file(st)) out[rel] = slurp(e.path());
        else if (fs::is_directory(st)) out[rel + "/"] = "";
        else out[rel] = "(other)";
    }
    return out;
}

// Runs `act` once, at the first percentage of a copy: to cut the line in its middle.
class ActOnce : public Channel {
public:
    explicit ActOnce(std::function<void()> act) : act_(std::move(act)) {}
    void send(const nlohmann::ordered_json&) override {
        if (!done_.exchange(true)) act_();
    }
    void send_bytes(std::span<const std::byte>) override {}

private:
    std::function<void()> act_;
    std::atomic<bool> done_{false};
};

class Planted : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = SshdServer::start({});
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        key = sshd->make_client_key("id", "");
        session = connect(false);
        ASSERT_TRUE(session);
        fs::permissions(remote_dir.path(), fs::perms(0755));
        give_to_key_user(remote_dir.path());
        put(outside.path() / "victim", "the user's own file");
        fs::create_directory(outside.path() / "folder");
        put(outside.path() / "folder" / "kept", "kept");
        fs::permissions(outside.path(), fs::perms(0755));
        give_to_key_user(outside.path());
    }

    // A new connection with its transfer session, through a proxy when asked.
    SftpSessionPtr connect(bool through_proxy) {
        auto host = ssh::testing::key_host(*sshd, key);
        if (through_proxy) {
            proxy = velmora::testing::TcpProxy::start(sshd->port());
            host.port = proxy->port();
        }
        auto connected = ssh::testing::connect_trusting(h, ssh::testing::request_for(host));
        EXPECT_TRUE(connected);
        if (!connected) return nullptr;
        auto opened = run(rt, transfer_session(*ssh::connection_by_id(*h.ctx.connections, *connected)));
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? *opened : nullptr;
    }

    fs::path remote(const std::string& rel) const { return remote_dir.path() / rel; }
    fs::path local(const std::string& rel) const { return local_dir.path() / rel; }
    fs::path victim() const { return outside.path() / "victim"; }

    ErrorOr<TransferSummary> upload(const fs::path& from, const fs::path& to, SftpSessionPtr over = nullptr) {
        return in_words(run(rt, upload_path(rt.blocking(), over ? over : session, from, to.string(), nullptr, cancel)));
    }
    ErrorOr<TransferSummary> download(const fs::path& from, const fs::path& to) {
        return in_words(run(rt, download_path(rt.blocking(), session, from.string(), to, nullptr, cancel)));
    }
    // The REMOVE of a failed upload's ".part" is sent, not awaited: an awaited request after
    // it is answered after it.
    void settle(const SftpSessionPtr& over) { ASSERT_TRUE(run(rt, over->stat(remote_dir.path().string()))); }

    Runtime rt{4, 2};
    ssh::testing::Harness h;
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<velmora::testing::TcpProxy> proxy;
    fs::path key;
    SftpSessionPtr session;
    velmora::testing::ScratchDir remote_dir{"velmora-planted-remote"};
    velmora::testing::ScratchDir local_dir{"velmora-planted-local"};
    velmora::testing::ScratchDir outside{"velmora-planted-outside"};
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

std::string in_the_way(const fs::path& part) {
    return part.string() + " liegt im Weg und ist keine Teildatei von Velmora.";
}

// What stands at the local target's ".part" (or at the target) before one file is
// downloaded, and how the download ends: with the text, or with the new content in place.
struct LocalCase {
    const char* name;
    std::function<void(const fs::path& target, const fs::path& victim)> plant;
    bool succeeds;
};

TEST_F(Planted, ALocalPartIsCreatedOnlyWhereNothingForeignStands) {
    const LocalCase cases[] = {
        {"a link to another file at the .part",
         [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t.string() + ".part"); }, false},
        {"a dangling link at the .part",
         [](const fs::path& t, const fs::path& v) {
             fs::create_symlink(v.parent_path() / "new-file", t.string() + ".part");
         },
         false},
        {"a link to a folder at the .part",
         [](const fs::path& t, const fs::path& v) {
             fs::create_directory_symlink(v.parent_path() / "folder", t.string() + ".part");
         },
         false},
        {"a file of another account at the .part",
         [](const fs::path& t, const fs::path&) {
             put(t.string() + ".part", "theirs");
             give_to_key_user(t.string() + ".part");
         },
         false},
        {"a FIFO at the .part",
         [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo((t.string() + ".part").c_str(), 0600), 0); },
         false},
        {"a folder at the .part",
         [](const fs::path& t, const fs::path&) { fs::create_directory(t.string() + ".part"); }, false},
        {"our own leftover .part", [](const fs::path& t, const fs::path&) { put(t.string() + ".part", "left over"); },
         true},
        {"a link at the target itself", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }, true},
    };
    put(remote("file"), "from the server");
    give_to_key_user(remote_dir.path());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = local("got-" + std::to_string(n++));
        c.plant(target, victim());
        const auto before = snapshot(outside.path());
        auto down = download(remote("file"), target);
        EXPECT_EQ(snapshot(outside.path()), before);
        if (c.succeeds) {
            ASSERT_TRUE(down) << down.error().message;
            EXPECT_FALSE(fs::is_symlink(target));
            EXPECT_EQ(slurp(target), "from the server");
            EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".part")));
        } else {
            ASSERT_FALSE(down);
            EXPECT_EQ(down.error().message, in_the_way(target.string() + ".part"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            // What was planted stays as it was.
            EXPECT_TRUE(fs::exists(fs::symlink_status(target.string() + ".part")));
        }
    }
}

TEST_F(Planted, AFolderDownloadNeverWritesThroughALinkInTheLocalTree) {
    fs::create_directories(remote("r/sub/deeper"));
    fs::create_directories(remote("r/other"));
    put(remote("r/a.txt"), "a");
    put(remote("r/sub/b.txt"), "b");
    put(remote("r/sub/deeper/c.txt"), "c");
    put(remote("r/other/d.txt"), "d");
    give_to_key_user(remote_dir.path());
    const auto before = snapshot(outside.path());

    // A linked subfolder in the way: left out and counted, the rest comes down.
    fs::create_directory(local("down"));
    fs::create_directory_symlink(outside.path() / "folder", local("down/sub"));
    auto down = download(remote("r"), local("down"));
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->files, 2u);
    EXPECT_EQ(down->skipped, 1u);
    EXPECT_EQ(slurp(local("down/a.txt")), "a");
    EXPECT_EQ(slurp(local("down/other/d.txt")), "d");
    EXPECT_TRUE(fs::is_symlink(local("down/sub")));
    EXPECT_EQ(snapshot(outside.path()), before);
    EXPECT_FALSE(any_part_below(local_dir.path()));

    // A linked root fails before anything is written.
    fs::create_directory_symlink(outside.path() / "folder", local("linked"));
    auto linked = download(remote("r"), local("linked"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, local("linked").string() + " ist ein Link. Velmora schreibt nicht durch Links.");
    EXPECT_EQ(snapshot(outside.path()), before);

    // A link at a file's ".part" inside the tree fails that file, and writes nothing there.
    fs::create_directory(local("again"));
    fs::create_symlink(victim(), local("again/a.txt.part"));
    auto again = download(remote("r"), local("again"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "Fehler bei „" + remote("r/a.txt").string() + "“: " + in_the_way(local("again/a.txt.part")));
    EXPECT_EQ(snapshot(outside.path()), before);
}

// What stands at the remote ".part" before an upload (planted as the key user would find
// it), and whether the upload goes through.
struct RemoteCase {
    const char* name;
    std::function<void(const fs::path& part, const fs::path& victim)> plant;
    bool succeeds;
};

TEST_F(Planted, ARemotePartIsCreatedExclusivelyAndALeftoverIsReplaced) {
    const RemoteCase cases[] = {
        {"a link to another file", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }, false},
        {"a dangling link",
         [](const fs::path& p, const fs::path& v) { fs::create_symlink(v.parent_path() / "new-file", p); }, false},
        {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, false},
        {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"a regular leftover", [](const fs::path& p, const fs::path&) { put(p, "left over from a cut upload"); }, true},
        {"nothing", [](const fs::path&, const fs::path&) {}, true},
    };
    put(local("new"), "new content");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = remote("up-" + std::to_string(n++));
        const auto part = fs::path(target.string() + ".part");
        c.plant(part, victim());
        give_to_key_user(remote_dir.path());
        const auto before = snapshot(outside.path());
        auto up = upload(local("new"), target);
        EXPECT_EQ(snapshot(outside.path()), before);
        if (c.succeeds) {
            ASSERT_TRUE(up) << up.error().message;
            EXPECT_EQ(slurp(target), "new content");
            EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        } else {
            ASSERT_FALSE(up);
            EXPECT_EQ(up.error().message, in_the_way(part));
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            EXPECT_TRUE(fs::exists(fs::symlink_status(part)));
        }
    }
}

TEST_F(Planted, ARemoteFifoIsRefusedBeforeItIsOpened) {
    ASSERT_EQ(::mkfifo(remote("pipe").c_str(), 0644), 0);
    fs::create_symlink("pipe", remote("to-pipe"));
    put(remote("plain"), "plain");
    give_to_key_user(remote_dir.path());
    // Opening a FIFO would hold the server's SFTP process until the request timed out; the
    // next request would then wait behind it.
    for (const char* name : {"pipe", "to-pipe"}) {
        SCOPED_TRACE(name);
        auto down = download(remote(name), local(name));
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().message, remote(name).string() + " ist keine gewöhnliche Datei.");
        EXPECT_FALSE(fs::exists(fs::symlink_status(local(name))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(local(std::string(name) + ".part"))));
    }
    auto plain = download(remote("plain"), local("plain"));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(slurp(local("plain")), "plain");
}

TEST_F(Planted, AFailedUploadLeavesNoPartAndACutOneIsReplacedByTheNext) {
    // A copy that fails while the session works: reading the process's own memory file at
    // offset 0 fails with EIO. Its ".part" is removed.
    auto failed = upload("/proc/self/mem", remote("mem"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Übertragung fehlgeschlagen: ")) << failed.error().message;
    settle(session);
    EXPECT_FALSE(any_part_below(remote_dir.path()));

    // A line cut in the middle of a copy leaves the ".part" (nothing can remove it then);
    // the next upload of the same file over a new connection replaces it.
    put(local("big"), std::string(20'000'000, 'x'));
    auto cut_session = connect(true);
    ASSERT_TRUE(cut_session);
    auto recorder = std::make_shared<ActOnce>([this] { proxy->cut(); });
    ProgressSink sink{recorder};
    auto cut = in_words(
        run(rt, upload_path(rt.blocking(), cut_session, local("big"), remote("big").string(), &sink, cancel)));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(fs::exists(remote("big.part")));
    EXPECT_FALSE(fs::exists(remote("big")));
    auto next = upload(local("big"), remote("big"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(fs::file_size(remote("big")), 20'000'000u);
    EXPECT_FALSE(any_part_below(remote_dir.path()));
}

}  // namespace
}  // namespace velmora::transfer::testing
