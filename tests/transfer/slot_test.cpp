// The once-only slot of a connection's SFTP session: one opening at a time, waiters in
// arrival order, a failed opening never remembered.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <velmora/base/runtime.h>
#include <velmora/sftp/session.h>
#include <velmora/transfer/sftp_slot.h>

#include "sftp_test_util.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

using namespace std::chrono_literals;

// A session object that is never used: the slot only stores and hands out the handle.
SftpSessionPtr dummy_session(Runtime& rt) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    ::close(pair[1]);
    return SftpSession::start(rt.io().get_executor(), make_fd_stream(rt.io().get_executor(), pair[0], pair[0]));
}

TEST(SftpSlot, AFailedOpeningPassesThePermitAndTheStoredSessionServesTheRest) {
    Runtime rt(2, 1);
    SftpSlot slot;
    std::atomic<int> openings{0};
    auto stored = dummy_session(rt);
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
    auto stored = dummy_session(rt);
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

}  // namespace
}  // namespace velmora::transfer::testing
