// The slot of a connection's SFTP session: one opening at a time, waiters in arrival order,
// a failed opening never remembered, an ended session replaced by one new opening.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <velmora/base/fd.h>
#include <velmora/base/runtime.h>
#include <velmora/sftp/session.h>
#include <velmora/transfer/sftp_slot.h>

#include "sftp_test_util.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

using namespace std::chrono_literals;

// A session object that is never used for requests: the slot only stores and hands out
// the handle. Its stream's far end stays open (the session stays usable) as long as the
// returned peer does.
struct Dummy {
    SftpSessionPtr session;
    Fd peer;
};

Dummy dummy_session(Runtime& rt) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    return {SftpSession::start(rt.io().get_executor(), make_fd_stream(rt.io().get_executor(), pair[0], pair[0])),
            Fd(pair[1])};
}

TEST(SftpSlot, AFailedOpeningPassesThePermitAndTheStoredSessionServesTheRest) {
    Runtime rt(2, 1);
    SftpSlot slot;
    std::atomic<int> openings{0};
    auto dummy = dummy_session(rt);
    auto stored = dummy.session;
    // The first opening waits a little (so that the others queue) and fails; every later
    // one succeeds.
    SftpSlot::Opener open = [&]() -> asio::awaitable<ErrorOr<SftpSessionPtr>> {
        const int n = ++openings;
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        if (n == 1) co_return fail("first fails");
        co_return stored;
    };
    auto a = asio::co_spawn(rt.io(), slot.get_or_open(open), asio::use_future);
    std::this_thread::sleep_for(50ms);
    auto b = asio::co_spawn(rt.io(), slot.get_or_open(open), asio::use_future);
    std::this_thread::sleep_for(20ms);
    auto c = asio::co_spawn(rt.io(), slot.get_or_open(open), asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    auto rc = c.get();
    ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error().message, "first fails");
    ASSERT_TRUE(rb);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rb, stored);
    EXPECT_EQ(*rc, stored);
    EXPECT_EQ(openings, 2);  // the third got the stored session without opening
    EXPECT_EQ(slot.get(), stored);
    auto rd = run(rt, slot.get_or_open(open));
    EXPECT_EQ(*rd, stored);
    EXPECT_EQ(openings, 2);
}

TEST(SftpSlot, AFailureIsNotRemembered) {
    Runtime rt(2, 1);
    SftpSlot slot;
    int openings = 0;
    auto dummy = dummy_session(rt);
    auto stored = dummy.session;
    SftpSlot::Opener open = [&]() -> asio::awaitable<ErrorOr<SftpSessionPtr>> {
        if (++openings < 3) co_return fail("no");
        co_return stored;
    };
    EXPECT_FALSE(run(rt, slot.get_or_open(open)));
    EXPECT_FALSE(run(rt, slot.get_or_open(open)));
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_EQ(*run(rt, slot.get_or_open(open)), stored);
    EXPECT_EQ(openings, 3);
}

// A stored session that has ended (here its stream: as when the server closes it) is
// forgotten: the callers that come next share one new opening, and get the new session.
TEST(SftpSlot, AnEndedSessionIsReplacedByOneNewOpening) {
    Runtime rt(2, 1);
    SftpSlot slot;
    std::atomic<int> openings{0};
    std::vector<Dummy> made;
    std::mutex made_mutex;
    SftpSlot::Opener open = [&]() -> asio::awaitable<ErrorOr<SftpSessionPtr>> {
        ++openings;
        // Slow enough that callers arriving meanwhile queue behind this opening.
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        std::lock_guard lock(made_mutex);
        made.push_back(dummy_session(rt));
        co_return made.back().session;
    };
    auto first = run(rt, slot.get_or_open(open));
    ASSERT_TRUE(first);
    EXPECT_EQ(slot.get(), *first);
    EXPECT_EQ(*run(rt, slot.get_or_open(open)), *first);
    EXPECT_EQ(openings, 1);

    {
        std::lock_guard lock(made_mutex);
        made.front().peer = Fd();  // the server side goes away
    }
    // The client notices the end of its stream on its own strand; a request shows when.
    auto probe = run(rt, (*first)->realpath("."));
    ASSERT_FALSE(probe);
    EXPECT_FALSE((*first)->usable());
    EXPECT_EQ(slot.get(), nullptr);

    std::vector<std::future<ErrorOr<SftpSessionPtr>>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(asio::co_spawn(rt.io(), slot.get_or_open(open), asio::use_future));
    std::vector<SftpSessionPtr> got;
    for (auto& c : callers) {
        auto r = c.get();
        ASSERT_TRUE(r) << r.error().message;
        got.push_back(*r);
    }
    EXPECT_EQ(openings, 2);
    EXPECT_NE(got[0], *first);
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], got[0]);
    EXPECT_EQ(slot.get(), got[0]);
}

}  // namespace
}  // namespace velmora::transfer::testing
