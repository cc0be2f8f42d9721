/*
 * Checks what log_tail returns for a log directory holding prev.jsonl and current.jsonl, the older
 * file joined in front of the newer one. The table test writes both files straight to disk before
 * it opens the log, so it can set up torn lines and broken UTF-8. The second test goes through
 * write_log_line and compares the tail with the bytes on disk.
 */
#include <gtest/gtest.h>

#include "log_test_util.h"
#include "velmora/log/event_log.h"

namespace velmora::log {
namespace {

using test::TempDir;
using test::write_file;

struct TailCase {
    const char* name;
    std::optional<std::string> prev;
    std::optional<std::string> current;
    std::size_t n;
    std::string expected;
};

TEST(LogTail, Cases) {
    // With n = 12 the files join to 15 bytes and the window opens on the fourth "a"; the text up
    // to the first line feed is dropped, which leaves "bbbb\ncccc\n".
    const std::vector<TailCase> cases = {
        {"both files missing", {}, {}, 100, ""},
        {"shorter than n: prev then current unchanged", "p1\np2\n", "c1\n", 100, "p1\np2\nc1\n"},
        {"only current", {}, "c1\nc2", 100, "c1\nc2"},
        {"exactly n bytes is whole", "ab\n", "cd\n", 6, "ab\ncd\n"},
        {"starts after first line feed of the window", "aaaa\nbbbb\n", "cccc\n", 12, "bbbb\ncccc\n"},
        {"window spans both files", "aa\nbb", "b\ncc\n", 6, "cc\n"},
        {"no line feed in window: exactly n bytes", {}, "0123456789", 4, "6789"},
        {"first line feed is the last byte", {}, "abcdef\n", 3, ""},
        {"cut multi-byte character at the start", {}, "x\xC3\xA4\xC3\xB6", 3, "\xEF\xBF\xBD\xC3\xB6"},
        {"invalid bytes replaced",
         {},
         "a\xFF"
         "b\xE2\x82",
         100,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // An unset optional leaves the file absent, which is a different case from an empty file.
        if (c.prev) write_file(dir.path() / "prev.jsonl", *c.prev);
        if (c.current) write_file(dir.path() / "current.jsonl", *c.current);
        auto log = make_event_log(dir.path());
        EXPECT_EQ(log_tail(*log, c.n), c.expected) << c.name;
    }
}

TEST(LogTail, SeesWhatWasWritten) {
    TempDir dir;
    auto log = make_event_log(dir.path());
    write_log_line(*log, "ui", "a", {}, {}, nullptr);
    write_log_line(*log, "ui", "b", {}, {}, nullptr);
    // Far more than two lines need, so nothing is cut off.
    const auto tail = log_tail(*log, 262'144);
    EXPECT_EQ(tail, test::read_file(dir.path() / "current.jsonl"));
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2);
}

}  // namespace
}  // namespace velmora::log
