#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>

#include "log_test_util.h"
#include "velmora/log/event_log.h"
#include "velmora/log/fatal.h"

namespace velmora::log {
namespace {

using json = nlohmann::json;
using test::read_file;
using test::read_lines;
using test::TempDir;

const char* marker_path = nullptr;

// Stands for whatever handler was installed before ours: it leaves a mark and ends.
[[noreturn]] void earlier_handler() {
    const int fd = ::open(marker_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, "earlier ran", 11);
        ::close(fd);
    }
    std::_Exit(42);
}

struct ChildResult {
    int status = 0;
    std::string stderr_text;
};

// Runs `body` in a child process that has the log slot set to a log in `logs` and the
// fatal-error handler installed over `earlier` (the runtime's default when null).
ChildResult run_child(const std::filesystem::path& logs, std::terminate_handler earlier,
                      const std::function<void()>& body) {
    const auto err_path = logs.parent_path() / "stderr.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        if (earlier) std::set_terminate(earlier);
        set_log_slot(make_event_log(logs));
        install_fatal_handler();
        install_fatal_handler();  // a second installation changes nothing
        // A thread of its own, so that nothing of the test framework catches what escapes.
        std::thread(body).join();
        std::_Exit(0);
    }
    ChildResult result;
    ::waitpid(pid, &result.status, 0);
    result.stderr_text = read_file(err_path);
    return result;
}

json only_record(const std::filesystem::path& logs) {
    const auto lines = read_lines(logs / "current.jsonl");
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? json() : json::parse(lines[0]);
}

struct ThrowCase {
    const char* name;
    std::function<void()> raise;
    std::string message;
};

TEST(FatalHandler, UncaughtExceptionIsRecordedThenEarlierHandlerRuns) {
    const std::vector<ThrowCase> cases = {
        {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
        {"text payload", [] { throw std::string("composed text"); }, "composed text"},
        {"C string payload", [] { throw "fixed text"; }, "fixed text"},
        {"other payload", [] { throw 42; }, "panic"},
        {"terminate without exception", [] { std::terminate(); }, "panic"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto marker = dir.path() / "marker";
        marker_path = marker.c_str();
        const auto result = run_child(dir.path() / "logs", earlier_handler, c.raise);
        ASSERT_TRUE(WIFEXITED(result.status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(result.status), 42) << c.name;
        EXPECT_EQ(read_file(marker), "earlier ran") << c.name;
        const json record = only_record(dir.path() / "logs");
        EXPECT_EQ(record["cat"], "sys") << c.name;
        EXPECT_EQ(record["ev"], "native_panic") << c.name;
        EXPECT_FALSE(record.contains("tab"));
        EXPECT_FALSE(record.contains("conn"));
        EXPECT_EQ(record["data"], (json{{"location", "unbekannt"}, {"message", c.message}})) << c.name;
    }
}

TEST(FatalHandler, RuntimeDefaultHandlerStillRunsAndAborts) {
    TempDir dir;
    const auto result = run_child(dir.path() / "logs", nullptr, [] { throw std::logic_error("broken invariant"); });
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
    EXPECT_NE(result.stderr_text.find("terminate called after throwing"), std::string::npos) << result.stderr_text;
    EXPECT_EQ(only_record(dir.path() / "logs")["data"]["message"], "broken invariant");
}

TEST(FatalHandler, PanicCarriesItsLocationAndIsRecordedOnce) {
    TempDir dir;
    const auto marker = dir.path() / "marker";
    marker_path = marker.c_str();
    const auto where = std::source_location::current();
    const auto result = run_child(dir.path() / "logs", earlier_handler,
                                  [&] { velmora::panic("Zustand kaputt", where); });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 42);
    const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                                 std::to_string(where.column());
    EXPECT_EQ(location_text(where), location);
    EXPECT_EQ(only_record(dir.path() / "logs")["data"], (json{{"location", location}, {"message", "Zustand kaputt"}}));
}

TEST(FatalHandler, TaskFailureIsRecordedWithoutEndingTheProcess) {
    TempDir dir;
    const auto result = run_child(dir.path() / "logs", nullptr, [] {
        // What the runtime's task wrapper does with an exception that escaped a task.
        try {
            throw std::runtime_error("task failed");
        } catch (...) {
            record_panic(std::current_exception());
        }
        try {
            velmora::panic("already recorded");
        } catch (...) {
            record_panic(std::current_exception());
        }
    });
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    const auto lines = read_lines(dir.path() / "logs" / "current.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[0])["data"]["message"], "task failed");
    EXPECT_EQ(json::parse(lines[1])["data"]["message"], "already recorded");
}

TEST(FatalHandler, EmptySlotWritesNothing) {
    TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
        record_panic("f:1:1", "nothing to write to");
        std::_Exit(log_slot() == nullptr ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LogSlot, FirstValueStays) {
    TempDir dir;
    auto first = make_event_log(dir.path() / "a");
    auto second = make_event_log(dir.path() / "b");
    set_log_slot(first);
    set_log_slot(second);
    EXPECT_EQ(log_slot(), first.get());
}

}  // namespace
}  // namespace velmora::log
