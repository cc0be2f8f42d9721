#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

#include "event_log_state.h"
#include "log_test_util.h"
#include "velmora/log/event_log.h"

namespace velmora::log {
namespace {

using json = nlohmann::json;
using test::read_file;
using test::read_lines;
using test::TempDir;
using test::write_file;

// The line without its `ts` member, which is the last one in byte order.
std::string without_ts(const std::string& line) {
    const auto at = line.rfind(",\"ts\":");
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.back(), '}') << line;
    const std::string ts = line.substr(at + 6, line.size() - at - 7);
    EXPECT_FALSE(ts.empty());
    EXPECT_TRUE(std::all_of(ts.begin(), ts.end(), [](char c) { return c >= '0' && c <= '9'; })) << line;
    return line.substr(0, at) + "}";
}

struct ShapeCase {
    const char* name;
    std::optional<std::uint32_t> tab;
    std::optional<std::uint32_t> conn;
    json data;
    std::string expected;  // the line without `ts`, seq is always 1
};

TEST(EventLog, RecordShapes) {
    const std::vector<ShapeCase> cases = {
        {"data null is dropped", {}, {}, json(nullptr), R"({"cat":"sys","ev":"e","seq":1})"},
        {"empty object is dropped", {}, {}, json::object(), R"({"cat":"sys","ev":"e","seq":1})"},
        {"empty array is kept", {}, {}, json::array(), R"({"cat":"sys","data":[],"ev":"e","seq":1})"},
        {"empty text is kept", {}, {}, json(""), R"({"cat":"sys","data":"","ev":"e","seq":1})"},
        {"zero is kept", {}, {}, json(0), R"({"cat":"sys","data":0,"ev":"e","seq":1})"},
        {"tab and conn 0 are given values", 0u, 0u, json(nullptr),
         R"({"cat":"sys","conn":0,"ev":"e","seq":1,"tab":0})"},
        {"tab only", 7u, {}, json(nullptr), R"({"cat":"sys","ev":"e","seq":1,"tab":7})"},
        {"nested keys in byte order",
         {},
         {},
         json::parse(R"({"b":1,"a":{"d":2,"c":3},"B":[{"z":1,"y":2}]})"),
         R"({"cat":"sys","data":{"B":[{"y":2,"z":1}],"a":{"c":3,"d":2},"b":1},"ev":"e","seq":1})"},
        {"byte order puts non-ASCII last",
         {},
         {},
         json::parse(R"({"é":1,"z":2})"),
         "{\"cat\":\"sys\",\"data\":{\"z\":2,\"\xC3\xA9\":1},\"ev\":\"e\",\"seq\":1}"},
        {"control characters escaped, UTF-8 kept",
         {},
         {},
         json("a\"\\\x01\n\xC3\xBC"),
         R"({"cat":"sys","data":"a\"\\\u0001\n)"
         "\xC3\xBC"
         R"(","ev":"e","seq":1})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto log = make_event_log(dir.path() / "logs");
        write_log_line(*log, "sys", "e", c.tab, c.conn, c.data);
        const auto lines = read_lines(dir.path() / "logs" / "current.jsonl");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(without_ts(lines[0]), c.expected) << c.name;
    }
}

TEST(EventLog, SequenceStartsAtOneAndFailedWritesLeaveGaps) {
    TempDir dir;
    // The log folder lies below a plain file: opening fails, the line is dropped.
    write_file(dir.path() / "blocker", "x");
    auto log = make_event_log(dir.path() / "blocker" / "logs");
    write_log_line(*log, "sys", "lost", {}, {}, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocker" / "logs"));

    auto good = make_event_log(dir.path() / "logs");
    write_log_line(*good, "a", "one", {}, {}, nullptr);
    good->seq.fetch_add(1);  // as a dropped line would
    write_log_line(*good, "a", "three", {}, {}, nullptr);
    const auto lines = read_lines(dir.path() / "logs" / "current.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[0])["seq"], 1);
    EXPECT_EQ(json::parse(lines[1])["seq"], 3);
}

TEST(EventLog, FolderIsCreatedAgainWhenMissing) {
    TempDir dir;
    auto log = make_event_log(dir.path() / "data" / "logs");
    write_log_line(*log, "sys", "first", {}, {}, nullptr);
    EXPECT_EQ(read_lines(dir.path() / "data" / "logs" / "current.jsonl").size(), 1u);
}

TEST(EventLog, FailedOpenIsRetriedAndTheFolderCreatedThen) {
    TempDir dir;
    write_file(dir.path() / "data", "a file where the data folder belongs");
    auto log = make_event_log(dir.path() / "data" / "logs");
    write_log_line(*log, "sys", "dropped", {}, {}, nullptr);
    std::filesystem::remove(dir.path() / "data");
    write_log_line(*log, "sys", "kept", {}, {}, nullptr);
    const auto lines = read_lines(dir.path() / "data" / "logs" / "current.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["ev"], "kept");
    EXPECT_EQ(json::parse(lines[0])["seq"], 2);  // the dropped line left its gap
}

// Length of a line (line feed included) of a record with data {"p": <k bytes>}.
std::size_t probe_length(std::size_t k) {
    TempDir dir;
    auto log = make_event_log(dir.path());
    write_log_line(*log, "sys", "pad", {}, {}, json{{"p", std::string(k, 'x')}});
    return read_file(dir.path() / "current.jsonl").size();
}

TEST(EventLog, RotationBoundary) {
    // A line of 576 bytes with its line feed after 1,048,000 bytes fills the file exactly.
    const std::size_t base = probe_length(0);
    const std::size_t pad = 576 - base;
    ASSERT_EQ(probe_length(pad), 576u);

    for (const std::size_t existing : {std::size_t{1'048'000}, std::size_t{1'048'001}}) {
        TempDir dir;
        write_file(dir.path() / "current.jsonl", std::string(existing - 1, 'o') + "\n");
        write_file(dir.path() / "prev.jsonl", "older\n");
        auto log = make_event_log(dir.path());
        write_log_line(*log, "sys", "pad", {}, {}, json{{"p", std::string(pad, 'x')}});
        const auto current = read_file(dir.path() / "current.jsonl");
        const auto prev = read_file(dir.path() / "prev.jsonl");
        if (existing == 1'048'000) {
            EXPECT_EQ(current.size(), 1'048'576u);
            EXPECT_EQ(prev, "older\n");
        } else {
            EXPECT_EQ(current.size(), 576u);
            EXPECT_EQ(prev.size(), 1'048'001u);  // the old generation was replaced
        }
    }
}

TEST(EventLog, HugeSingleLineStandsAloneAndIsRotatedAwayNext) {
    TempDir dir;
    write_file(dir.path() / "prev.jsonl", "older\n");
    auto log = make_event_log(dir.path());
    write_log_line(*log, "sys", "huge", {}, {}, json{{"p", std::string(1'100'000, 'x')}});
    // No current file: the rename fails and the older generation stays.
    EXPECT_EQ(read_file(dir.path() / "prev.jsonl"), "older\n");
    const auto big = read_file(dir.path() / "current.jsonl");
    EXPECT_GT(big.size(), max_log_file_bytes);

    write_log_line(*log, "sys", "next", {}, {}, nullptr);
    EXPECT_EQ(read_file(dir.path() / "prev.jsonl"), big);
    const auto lines = read_lines(dir.path() / "current.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["ev"], "next");
}

TEST(EventLog, HandleStaysOpenBetweenWrites) {
    TempDir dir;
    auto log = make_event_log(dir.path());
    write_log_line(*log, "sys", "one", {}, {}, nullptr);
    const int fd = log->fd.get();
    ASSERT_GE(fd, 0);
    write_log_line(*log, "sys", "two", {}, {}, nullptr);
    EXPECT_EQ(log->fd.get(), fd);
    EXPECT_EQ(read_lines(dir.path() / "current.jsonl").size(), 2u);
}

TEST(EventLog, ConcurrentWritersLoseNothing) {
    TempDir dir;
    auto log = make_event_log(dir.path());
    constexpr int threads = 8;
    constexpr int per_thread = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < per_thread; ++i)
                write_log_line(*log, "test", "w", static_cast<std::uint32_t>(t), {},
                               json{{"i", i}, {"pad", std::string(100, 'p')}});
        });
    }
    for (auto& w : writers) w.join();
    std::set<std::uint64_t> seqs;
    for (const auto& line : read_lines(dir.path() / "current.jsonl"))
        seqs.insert(json::parse(line)["seq"].get<std::uint64_t>());
    EXPECT_EQ(seqs.size(), std::size_t{threads * per_thread});
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), std::uint64_t{threads * per_thread});
}

TEST(EventLog, ThreadFailingInsideTheLockPoisonsIt) {
    TempDir dir;
    auto log = make_event_log(dir.path());
    write_log_line(*log, "sys", "before", {}, {}, nullptr);
    EXPECT_THROW(with_file_locked(*log, [] { throw std::runtime_error("fails while holding"); }), std::runtime_error);
    write_log_line(*log, "sys", "after", {}, {}, nullptr);
    const auto lines = read_lines(dir.path() / "current.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["ev"], "before");
    // The tail still reads.
    EXPECT_EQ(log_tail(*log, 4096), lines[0] + "\n");
}

TEST(EventLog, WriteFromInsideTheLockedSectionPoisonsInsteadOfWaiting) {
    TempDir dir;
    auto log = make_event_log(dir.path());
    // What the fatal-error handler does when its thread failed during a write.
    with_file_locked(*log, [&] { write_log_line(*log, "sys", "native_panic", {}, {}, nullptr); });
    write_log_line(*log, "sys", "later", {}, {}, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "current.jsonl"));
}

}  // namespace
}  // namespace velmora::log
