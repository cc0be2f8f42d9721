// The awaitable boundary: an await on work of another thread completes exactly once, with
// the work's value, with timed_out at its deadline, or with ended when the work is dropped
// unanswered; it never hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <velmora/base/deadline.h>
#include <velmora/base/runtime.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How the other thread treats the answer it is handed.
enum class Other { answers, drops, keeps };

asio::awaitable<Outcome<int>> await_other(std::thread& other, Other how, Once<Outcome<int>>* kept,
                                          Clock::time_point deadline) {
    auto start = [&other, how, kept](Once<Outcome<int>> answer) {
        other = std::thread([how, kept, answer = std::move(answer)]() mutable {
            std::this_thread::sleep_for(20ms);
            if (how == Other::answers) answer(42);
            if (how == Other::keeps) *kept = answer;  // never answered while the test waits
        });
    };
    auto operation = async_foreign<int>(std::move(start), asio::use_awaitable);
    auto bounded = with_deadline<int>(std::move(operation), deadline);
    co_return co_await std::move(bounded);
}

Outcome<int> run(Runtime& runtime, Other how, std::chrono::milliseconds limit) {
    std::thread other;
    Once<Outcome<int>> kept([](Outcome<int>) {}, [] { return Outcome<int>(0); });
    std::promise<Outcome<int>> done;
    asio::co_spawn(asio::make_strand(runtime.io()), await_other(other, how, &kept, Clock::now() + limit),
                   [&done](std::exception_ptr, Outcome<int> r) { done.set_value(r); });
    auto result = done.get_future().get();
    other.join();
    return result;
}

TEST(ForeignOperation, CompletesWithTheValueTheTimeoutOrTheEnd) {
    Runtime runtime(2, 1);
    const struct {
        Other how;
        std::chrono::milliseconds limit;
        Outcome<int> expected;
    } cases[] = {
        {Other::answers, 60s, 42},
        {Other::drops, 60s, std::unexpected(CallFailure::ended)},
        {Other::keeps, 200ms, std::unexpected(CallFailure::timed_out)},
    };
    for (const auto& c : cases) EXPECT_EQ(run(runtime, c.how, c.limit), c.expected);
}

TEST(ForeignOperation, BlockingWorkRunsOnThePoolAndAThrowEndsTheAwait) {
    Runtime runtime(1, 1);
    std::promise<std::pair<Outcome<int>, Outcome<int>>> done;
    auto body = [&runtime]() -> asio::awaitable<std::pair<Outcome<int>, Outcome<int>>> {
        auto fine = on_pool(runtime.blocking(), [] { return 7; });
        auto a = co_await std::move(fine);
        auto throwing = on_pool(runtime.blocking(), []() -> int { throw std::runtime_error("x"); });
        auto b = co_await std::move(throwing);
        co_return std::pair{a, b};
    };
    asio::co_spawn(asio::make_strand(runtime.io()), body(),
                   [&done](std::exception_ptr, std::pair<Outcome<int>, Outcome<int>> r) { done.set_value(r); });
    auto [a, b] = done.get_future().get();
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, std::unexpected(CallFailure::ended));
}

TEST(Once, AnswersOnceAndTheFallbackWhenDroppedUnanswered) {
    std::vector<int> got;
    {
        Once<int> once([&](int v) { got.push_back(v); }, [] { return -1; });
        auto copy = once;
        copy(1);
        once(2);
        EXPECT_TRUE(once.done());
    }
    {
        Once<int> dropped([&](int v) { got.push_back(v); }, [] { return -1; });
    }
    EXPECT_EQ(got, (std::vector<int>{1, -1}));
}

}  // namespace
}  // namespace velmora
