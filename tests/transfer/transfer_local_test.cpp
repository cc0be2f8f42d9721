// Uploads, downloads and the local walk against Debian's sftp-server over pipes, where the
// server's own descriptors can be counted: handles given back after cancels and failures,
// the walk's order and depth, and the local failures of folder downloads.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <velmora/transfer/download.h>
#include <velmora/transfer/upload.h>

#include "scratch_dir.h"
#include "sftp_test_util.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t fds_of(const std::string& proc) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(proc)) ++n;
    return n;
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CancelOnFirst : public Channel {
public:
    explicit CancelOnFirst(CancelFlag flag) : flag_(std::move(flag)) {}
    void send(const nlohmann::ordered_json&) override { flag_->store(true); }
    void send_bytes(std::span<const std::byte>) override {}

private:
    CancelFlag flag_;
};

class LocalTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        session = start_on(rt, child);
        ASSERT_TRUE(run(rt, session->open()));
    }
    fs::path at(const std::string& rel) const { return dir.path() / rel; }
    std::string server_fds() const { return "/proc/" + std::to_string(child.pid()) + "/fd"; }
    void settle() { std::this_thread::sleep_for(300ms); }  // unanswered CLOSEs reach the server
    // The clean-up requests of a failed upload are not awaited; the server answers in
    // order, so once a later request is answered they have been done.
    void answered_so_far() { ASSERT_TRUE(run(rt, session->stat("/"))); }

    Runtime rt{2, 2};
    velmora::testing::ScratchDir dir{"velmora-xfer-pipe"};
    PipeChild child{{kSftpServer}};
    SftpSessionPtr session;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LocalTransfers, CancelsAndFailuresGiveEveryHandleAndDescriptorBack) {
    put(at("big"), std::string(30'000'000, 'b'));
    put(at("old"), "old");
    const auto server_before = fds_of(server_fds());
    const auto own_before = fds_of("/proc/self/fd");

    ProgressSink sink{std::make_shared<CancelOnFirst>(cancel)};
    auto up = in_words(run(rt, upload_path(rt.blocking(), session, at("big"), at("old").string(), &sink, cancel)));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, kCancelled);
    EXPECT_EQ(slurp(at("old")), "old");
    answered_so_far();
    EXPECT_FALSE(fs::exists(at("old.part")));

    cancel->store(false);
    sink.last = 255;
    auto down = in_words(run(rt, download_path(rt.blocking(), session, at("big").string(), at("old"), &sink, cancel)));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, kCancelled);
    EXPECT_EQ(slurp(at("old")), "old");
    EXPECT_FALSE(fs::exists(at("old.part")));

    // A flag set before a one-file transfer: the remote ".part" (upload) or the local one
    // (download) is made, then removed at the first check.
    auto early_up = in_words(
        run(rt, upload_path(rt.blocking(), session, at("big"), at("old").string(), nullptr, cancel)));
    ASSERT_FALSE(early_up);
    EXPECT_EQ(early_up.error().message, kCancelled);
    auto early_down = in_words(
        run(rt, download_path(rt.blocking(), session, at("big").string(), at("old"), nullptr, cancel)));
    ASSERT_FALSE(early_down);
    EXPECT_EQ(early_down.error().message, kCancelled);
    answered_so_far();
    EXPECT_FALSE(fs::exists(at("old.part")));
    EXPECT_EQ(slurp(at("old")), "old");

    // A target that cannot be written: the remote file is opened, then given up.
    cancel->store(false);
    auto nowhere = in_words(
        run(rt, download_path(rt.blocking(), session, at("big").string(), at("no/such/dir/x"), nullptr, cancel)));
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().message.starts_with(at("no/such/dir/x").string() + " nicht schreibbar: "))
        << nowhere.error().message;

    settle();
    EXPECT_EQ(fds_of(server_fds()), server_before);
    EXPECT_EQ(fds_of("/proc/self/fd"), own_before);
}

class KillOnFirst : public Channel {
public:
    explicit KillOnFirst(PipeChild& child) : child_(child) {}
    void send(const nlohmann::ordered_json&) override {
        if (!done_.exchange(true)) child_.kill();
    }
    void send_bytes(std::span<const std::byte>) override {}

private:
    PipeChild& child_;
    std::atomic<bool> done_{false};
};

// The server dies in the middle of a copy: the client's text, no ".part", the old target.
TEST_F(LocalTransfers, AServerKilledMidCopyFailsItAndLeavesTheOldTarget) {
    put(at("big"), std::string(30'000'000, 'k'));
    put(at("old"), "old");
    const auto own_before = fds_of("/proc/self/fd");
    ProgressSink sink{std::make_shared<KillOnFirst>(child)};
    auto down = in_words(run(rt, download_path(rt.blocking(), session, at("big").string(), at("old"), &sink, cancel)));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "Übertragung fehlgeschlagen: Die SFTP-Sitzung ist beendet.");
    EXPECT_EQ(slurp(at("old")), "old");
    EXPECT_FALSE(fs::exists(at("old.part")));
    EXPECT_LE(fds_of("/proc/self/fd"), own_before);
}

TEST_F(LocalTransfers, TheWalkListsRootFilesFirstThenTheFoldersFoundLast) {
    fs::create_directories(at("root/A"));
    fs::create_directories(at("root/B/C"));
    put(at("root/x"), "x");
    put(at("root/y"), "yy");
    put(at("root/A/p"), "ppp");
    put(at("root/B/C/q"), "qqqq");
    auto tree = in_words(run(rt, walk_local_folder(rt.blocking(), at("root"), cancel)));
    ASSERT_TRUE(tree) << tree.error().message;
    // The file system's own listing order decides within one folder.
    std::vector<std::string> folders = tree->folders;
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()), (std::set<std::string>{"A", "B", "B/C"}));
    const auto pos = [&](const std::string& f) {
        return std::find(folders.begin(), folders.end(), f) - folders.begin();
    };
    EXPECT_LT(pos("B"), pos("B/C"));
    ASSERT_EQ(tree->files.size(), 4u);
    std::set<std::string> first_two{tree->files[0].first, tree->files[1].first};
    EXPECT_EQ(first_two, (std::set<std::string>{"x", "y"}));
    for (auto& [rel, size] : tree->files) EXPECT_EQ(size, slurp(at("root/" + rel)).size()) << rel;

    // A trailing "/" is not doubled in the texts; a deep chain is walked without recursion.
    fs::path deep = at("deep");
    for (int i = 0; i < 600; ++i) deep /= "d";
    fs::create_directories(deep);
    put(deep / "leaf", "leaf");
    auto chain = in_words(run(rt, walk_local_folder(rt.blocking(), at("deep").string() + "/", cancel)));
    ASSERT_TRUE(chain) << chain.error().message;
    EXPECT_EQ(chain->folders.size(), 600u);
    ASSERT_EQ(chain->files.size(), 1u);

    auto missing = in_words(run(rt, walk_local_folder(rt.blocking(), at("none"), cancel)));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with(at("none").string() + "/ nicht lesbar: "))
        << missing.error().message;
    cancel->store(true);
    auto cancelled = in_words(run(rt, walk_local_folder(rt.blocking(), at("root"), cancel)));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, kCancelled);
}

TEST_F(LocalTransfers, FolderDownloadFailuresNameThePlaceAndKeepWhatWasDone) {
    fs::create_directories(at("r/sub"));
    put(at("r/a"), "a");
    put(at("r/b"), "b");
    // A local file where a folder of the download belongs.
    fs::create_directories(at("l1"));
    put(at("l1/sub"), "in the way");
    auto blocked = in_words(
        run(rt, download_path(rt.blocking(), session, at("r").string(), at("l1"), nullptr, cancel)));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message.starts_with(at("l1/sub").string() + " nicht schreibbar: "))
        << blocked.error().message;

    // A local folder where a file belongs: that file fails at the rename, wrapped with
    // its remote path; its ".part" goes; files done before it stay.
    fs::create_directories(at("l2/b"));
    auto second = in_words(run(rt, download_path(rt.blocking(), session, at("r").string(), at("l2"), nullptr, cancel)));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message.starts_with("Fehler bei „" + at("r").string() + "/b“: " + at("l2/b").string() +
                                                   " nicht schreibbar: "))
        << second.error().message;
    EXPECT_FALSE(fs::exists(at("l2/b.part")));
    if (fs::exists(at("l2/a"))) {
        EXPECT_EQ(slurp(at("l2/a")), "a");
    }

    // A remote path ending in "/" gives children without a doubled "/".
    auto ok = in_words(
        run(rt, download_path(rt.blocking(), session, at("r").string() + "/", at("l3"), nullptr, cancel)));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->files, 2u);
    EXPECT_TRUE(fs::is_directory(at("l3/sub")));

    auto nothing = in_words(
        run(rt, download_path(rt.blocking(), session, at("none").string(), at("l4"), nullptr, cancel)));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "Die Datei oder den Ordner gibt es nicht.");
    EXPECT_FALSE(fs::exists(at("l4")));
}

}  // namespace
}  // namespace velmora::transfer::testing
