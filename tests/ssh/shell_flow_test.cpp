// Shell output stays bounded while the page falls behind: the server is held back through
// the SSH window, not through our memory; messages to the page have a fixed cap; a held
// back shell still answers Ctrl+C at once; after the page catches up every byte arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "output_flow.h"
#include "sanitizer.h"

#include "ssh_harness.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::SshdServer;

constexpr std::size_t kMessageCap = 32768;
constexpr std::size_t kMiB = 1 << 20;

// Byte `i` of the test file: 16-byte lines, the line number in 15 digits and a newline.
char pattern_at(std::uint64_t i) {
    const std::uint64_t line = i / 16, column = i % 16;
    if (column == 15) return '\n';
    std::uint64_t divisor = 1;
    for (std::uint64_t k = column; k < 14; ++k) divisor *= 10;
    return static_cast<char>('0' + (line / divisor) % 10);
}

void write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t at = 0; at < size; at += block.size()) {
        const auto n = std::min<std::uint64_t>(block.size(), size - at);
        for (std::uint64_t i = 0; i < n; ++i) block[i] = pattern_at(at + i);
        out.write(block.data(), static_cast<std::streamsize>(n));
    }
}

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A page that keeps nothing: it checks the bytes after a start marker against the test
// file as they come (so the test's own memory stays flat), notes the largest message,
// and acknowledges only while told to.
class CheckingChannel final : public Channel {
public:
    CheckingChannel(const ConnectionTable& table, std::uint64_t expected) : table_(table), expected_(expected) {}

    void send(const nlohmann::ordered_json& message) override {
        std::lock_guard lock(mutex_);
        closed_ = closed_ || message.value("closed", false);
    }

    void send_bytes(std::span<const std::byte> bytes) override {
        {
            std::lock_guard lock(mutex_);
            largest_ = std::max(largest_, bytes.size());
            total_ += bytes.size();
            for (auto b : bytes) take(static_cast<char>(b));
        }
        if (acking_ && id_) ssh_ack(table_, id_, bytes.size());
    }

    void set_id(std::uint32_t id) { id_ = id; }
    // Starts acknowledging, counting everything received so far as processed.
    void resume() {
        std::uint64_t so_far;
        {
            std::lock_guard lock(mutex_);
            so_far = total_;
        }
        acking_ = true;
        ssh_ack(table_, id_, so_far);
    }

    std::uint64_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }
    std::uint64_t checked() const {
        std::lock_guard lock(mutex_);
        return checked_;
    }
    std::size_t largest() const {
        std::lock_guard lock(mutex_);
        return largest_;
    }
    bool mismatch() const {
        std::lock_guard lock(mutex_);
        return mismatch_;
    }
    bool tail_has(const std::string& needle) const {
        std::lock_guard lock(mutex_);
        return tail_.find(needle) != std::string::npos;
    }

private:
    void take(char c) {
        if (!started_) {
            tail_ += c;
            if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
            if (tail_.ends_with("START\n")) started_ = true;
            return;
        }
        if (checked_ < expected_) {
            if (c != pattern_at(checked_)) mismatch_ = true;
            ++checked_;
            return;
        }
        tail_ += c;
        if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
    }

    const ConnectionTable& table_;
    const std::uint64_t expected_;
    std::atomic<std::uint32_t> id_{0};
    std::atomic<bool> acking_{false};
    mutable std::mutex mutex_;
    bool closed_ = false;
    bool started_ = false;
    bool mismatch_ = false;
    std::string tail_;
    std::uint64_t total_ = 0;
    std::uint64_t checked_ = 0;
    std::size_t largest_ = 0;
};

class ShellFlow : public ::testing::Test {
protected:
    void connect(std::uint64_t expected) {
        sshd = SshdServer::start();
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        auto key = sshd->make_client_key("id_plain", "");
        page = std::make_shared<CheckingChannel>(*h.ctx.connections, expected);
        auto req = request_for(key_host(*sshd, key));
        req.on_data = page;
        auto r = connect_trusting(h, req);
        ASSERT_TRUE(r) << r.error().to_json().dump();
        id = *r;
        page->set_id(id);
    }

    template <typename Pred>
    static bool wait_until(Pred pred, std::chrono::seconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // True while the server's cat of `file` still runs.
    static bool cat_running(const std::filesystem::path& file) {
        return velmora::testing::run_command({"pgrep", "-f", "cat " + file.string()}) == 0;
    }

    std::unique_ptr<SshdServer> sshd;
    Harness h;
    std::shared_ptr<CheckingChannel> page;
    std::uint32_t id = 0;
};

TEST_F(ShellFlow, APageThatStopsAcknowledgingHoldsTheServerBackAndGetsEveryByteLater) {
    constexpr std::uint64_t kSize = 96 * kMiB;
    auto file = h.data_dir / "pattern.txt";
    write_pattern_file(file, kSize);
    connect(kSize);
    ASSERT_FALSE(HasFatalFailure());

    const auto start_rss = resident_bytes();
    ASSERT_TRUE(write_wait(
        h, id, "stty -echo -onlcr; printf '%s\\n' ST''ART; cat " + file.string() + "; printf '%s\\n' DO''NE\n"));
    // The page acknowledges nothing for 12 s.
    std::size_t peak = start_rss;
    const auto hold_end = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < hold_end) {
        peak = std::max(peak, resident_bytes());
        std::this_thread::sleep_for(100ms);
    }
    const auto held_total = page->total();
    EXPECT_TRUE(cat_running(file)) << "the server's cat was not held back";
    // One message per 100 ms beyond the window, no more.
    EXPECT_LT(held_total, OutputFlow::kWindow + 160 * kMessageCap) << held_total;
    if (!velmora::testing::kSanitized) {
        EXPECT_LT(peak - start_rss, 12 * kMiB) << "resident memory grew while the page stood still";
    }

    page->resume();
    ASSERT_TRUE(wait_until([&] { return page->tail_has("DONE"); }, 240s))
        << "checked " << page->checked() << " of " << kSize;
    EXPECT_EQ(page->checked(), kSize);
    EXPECT_FALSE(page->mismatch()) << "output differs from the file";
    EXPECT_LE(page->largest(), kMessageCap);
    if (velmora::testing::kSanitized) GTEST_SKIP() << velmora::testing::kFigureNotMeasured;
}

TEST_F(ShellFlow, CtrlCWhileHeldBackBringsThePromptBackSoon) {
    constexpr std::uint64_t kSize = 96 * kMiB;
    auto file = h.data_dir / "pattern.txt";
    write_pattern_file(file, kSize);
    connect(0);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(write_wait(h, id, "PS1='PR''OMPT> '; stty -echo; printf '%s\\n' ST''ART; cat " + file.string() + "\n"));
    // Held back: the page has the window and no acknowledgement comes.
    ASSERT_TRUE(wait_until([&] { return page->total() > OutputFlow::kWindow; }));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(cat_running(file));
    const auto before = page->total();
    ASSERT_TRUE(write_wait(h, id, "\x03"));
    page->resume();
    ASSERT_TRUE(wait_until([&] { return page->tail_has("PROMPT> "); }))
        << "no prompt after " << page->total() - before << " bytes";
    const auto after = page->total() - before;
    EXPECT_LT(after, 8 * kMiB) << "Ctrl+C came through only after " << after << " more bytes";
    EXPECT_LE(page->largest(), kMessageCap);
}

}  // namespace
}  // namespace velmora::ssh::testing
