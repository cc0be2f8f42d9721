// Servers that lie about folders, scripted by the peer over pipes: a tree without end, a
// folder read that never ends, endless names, links that are never resolved, names the
// local disk cannot hold. Each case ends within its bound with a clear text (or, for
// links and names, with what could be done), and the program does not grow without end.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <velmora/transfer/download.h>
#include <velmora/transfer/listing.h>

#include "scratch_dir.h"
#include "sftp_test_util.h"
#include "process_memory.h"
#include "sanitizer.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

using velmora::testing::resident_bytes;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How much the program may grow while a lying server talks to it. Far above what the
// bounded cases need (about 100 MiB at most); a client without bounds passes it.
constexpr std::size_t kGrowthBound = std::size_t{256} << 20;
constexpr std::size_t kGuardLimit = (velmora::testing::kSanitized ? 8 : 2) * kGrowthBound;

class LyingServer : public ::testing::Test {
protected:
    void TearDown() override { stop_guard(); }

    SftpSessionPtr open(const std::string& mode, ClientSettings settings = {}) {
        child_ = std::make_unique<PipeChild>(std::vector<std::string>{peer_program(), mode});
        auto session = start_on(rt, *child_, settings);
        auto opened = run(rt, session->open());
        EXPECT_TRUE(opened);
        start_guard();
        return session;
    }

    // Watches the program's size while the case runs: past twice the growth bound, or after
    // a minute, the peer is ended, so that a client without bounds fails the case instead of
    // taking the machine's memory. In the sanitizer build shadow memory and the quarantine
    // of freed blocks make the program several times larger, so the guard allows more there
    // and the figure itself is not checked.
    void start_guard() {
        start_rss_ = resident_bytes();
        guard_ = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + 60s;
            std::unique_lock lock(mutex_);
            while (!stop_) {
                const auto now = resident_bytes();
                peak_ = std::max(peak_, now);
                if (now > start_rss_ + kGuardLimit || std::chrono::steady_clock::now() > until) {
                    child_->kill();
                    return;
                }
                cv_.wait_for(lock, 20ms);
            }
        });
    }
    void stop_guard() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (guard_.joinable()) guard_.join();
    }
    void expect_bounded_growth() {
        if (velmora::testing::kSanitized) GTEST_SKIP() << velmora::testing::kFigureNotMeasured;
        EXPECT_LT(growth(), kGrowthBound);
    }
    std::size_t growth() {
        std::lock_guard lock(mutex_);
        return peak_ > start_rss_ ? peak_ - start_rss_ : 0;
    }

    Runtime rt{4, 2};
    velmora::testing::ScratchDir local{"velmora-lying"};
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

private:
    std::unique_ptr<PipeChild> child_;
    std::thread guard_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::size_t start_rss_ = 0, peak_ = 0;
};

TEST_F(LyingServer, ATreeWithoutEndStopsAtTheDepthBound) {
    auto session = open("endless-tree");
    auto r = in_words(run(rt, download_path(rt.blocking(), session, "/tree", local.path() / "tree", nullptr, cancel)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Der Ordner ist mehr als 256 Ebenen tief. So tiefe Ordner lädt Velmora nicht herunter.");
    EXPECT_FALSE(fs::exists(local.path() / "tree"));  // the walk writes nothing locally
    expect_bounded_growth();
}

TEST_F(LyingServer, AFolderReadThatNeverEndsStopsAtTheEntryBound) {
    auto session = open("endless-readdir");
    auto r = run(rt, list_folder(session, "/folder"));
    ASSERT_FALSE(r);
    EXPECT_EQ(sftp_error_text(r.error()),
              "Der Ordner hat mehr als 1.000.000 Einträge. So große Ordner liest Velmora nicht.");
    expect_bounded_growth();
    // The session goes on: the folder's handle was closed, the next request is answered.
    auto after = run(rt, session->stat("/still-there"));
    EXPECT_TRUE(after);
}

TEST_F(LyingServer, EndlessNamesStopAtTheNameBytesBound) {
    auto session = open("huge-names");
    auto r = run(rt, list_folder(session, "/folder"));
    ASSERT_FALSE(r);
    EXPECT_EQ(sftp_error_text(r.error()),
              "Die Namen in diesem Ordner sind zusammen größer als 64 MiB. So große Ordner liest Velmora nicht.");
    // The same server during a folder download: the walk's own text.
    auto down = in_words(
        run(rt, download_path(rt.blocking(), session, "/folder", local.path() / "down", nullptr, cancel)));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message,
              "Der Ordner hat mit allen Unterordnern mehr als 1.000.000 Einträge oder mehr als 64 MiB an Namen. "
              "So große Ordner lädt Velmora nicht herunter.");
    expect_bounded_growth();
}

TEST_F(LyingServer, AWideTreeStopsAtTheWalkBound) {
    auto session = open("wide:1100:1000");  // 1,101,100 entries
    auto r = in_words(run(rt, download_path(rt.blocking(), session, "/wide", local.path() / "wide", nullptr, cancel)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Der Ordner hat mit allen Unterordnern mehr als 1.000.000 Einträge oder mehr als 64 MiB an Namen. "
              "So große Ordner lädt Velmora nicht herunter.");
    EXPECT_FALSE(fs::exists(local.path() / "wide"));
    expect_bounded_growth();
}

// Links whose STAT and READLINK are never answered cost the listing one request time-out
// in all, not one per batch of 16; they are listed unresolved.
TEST_F(LyingServer, UnansweredLinksCostOneTimeOut) {
    ClientSettings settings;
    settings.request_timeout = 3s;
    auto session = open("silent-links:160", settings);
    const auto start = std::chrono::steady_clock::now();
    auto r = run(rt, list_folder(session, "/links"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_EQ(r->entries.size(), 160u);
    for (auto& e : r->entries) {
        EXPECT_TRUE(e.is_symlink) << e.name;
        EXPECT_FALSE(e.is_dir) << e.name;
        EXPECT_FALSE(e.link_target) << e.name;
    }
    // Ten batches of two unanswered requests would take a minute.
    EXPECT_LT(took, 25s);
}

// Names and paths the local file system cannot hold (a name over 255 bytes, a path over
// 4,096) are left out and counted, as names Linux refuses are; the rest comes down.
TEST_F(LyingServer, NamesTheLocalDiskCannotHoldAreLeftOutAndCounted) {
    auto session = open("long-names");
    auto r = in_words(run(rt, download_path(rt.blocking(), session, "/long", local.path() / "long", nullptr, cancel)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(velmora::testing::read_file(local.path() / "long" / "ok"), "ok");
    std::size_t folders = 0, longest = 0;
    for (auto& e : fs::recursive_directory_iterator(local.path() / "long")) {
        if (e.is_directory()) ++folders;
        longest = std::max(longest, e.path().string().size());
        EXPECT_LE(e.path().filename().string().size(), 255u);
    }
    EXPECT_LT(longest, 4096u);
    EXPECT_GT(folders, 10u);
    EXPECT_EQ(r->files, folders + 1);        // one "ok" in every folder
    EXPECT_EQ(r->skipped, folders + 1 + 1);  // every 300-byte name, and the deepest folder
    expect_bounded_growth();
}

}  // namespace
}  // namespace velmora::transfer::testing
