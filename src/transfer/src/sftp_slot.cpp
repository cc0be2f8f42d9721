#include <velmora/transfer/sftp_slot.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <velmora/sftp/session.h>

namespace velmora::transfer {

// One waiting caller: woken with the session an opening stored, or with null when the
// permit was handed to it.
struct SftpSlot::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, SftpSlot::SessionPtr)> wake;
};

namespace {

// Gives the permit back when its holder ends without having stored a session (a failed
// opening, or a task abandoned while opening).
struct PermitHolder {
    std::function<void()> give_back;
    ~PermitHolder() {
        if (give_back) give_back();
    }
};

bool usable(const SftpSlot::SessionPtr& session) { return session && session->usable(); }

}  // namespace

SftpSlot::SessionPtr SftpSlot::get() const {
    std::lock_guard lock(mutex_);
    return usable(value_) ? value_ : nullptr;
}

void SftpSlot::pass_permit() {
    while (!waiters_.empty()) {
        auto next = waiters_.front().lock();
        waiters_.pop_front();
        if (next && next->wake.try_send(std::error_code{}, nullptr)) return;
    }
    permit_taken_ = false;
}

asio::awaitable<ErrorOr<SftpSlot::SessionPtr>> SftpSlot::get_or_open(Opener open) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    SessionPtr ended;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        if (usable(value_)) co_return value_;
        ended = std::move(value_);
        value_ = nullptr;
        if (!permit_taken_) {
            permit_taken_ = true;
        } else {
            waiter = std::make_shared<Waiter>(executor);
            waiters_.push_back(waiter);
        }
    }
    ended.reset();
    if (waiter) {
        // An opening that succeeded hands its session to everyone waiting, even one that
        // has ended again meanwhile: a caller opens at most once per call.
        auto stored = co_await waiter->wake.async_receive(asio::use_awaitable);
        if (stored) co_return stored;
    }
    // Holding the permit.
    PermitHolder holder{[this] {
        std::lock_guard lock(mutex_);
        pass_permit();
    }};
    auto opened = co_await open();
    if (!opened) co_return opened;  // the holder gives the permit to the next in line
    holder.give_back = nullptr;
    std::deque<std::weak_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        value_ = *opened;
        permit_taken_ = false;
        woken.swap(waiters_);
    }
    for (auto& w : woken)
        if (auto live = w.lock()) live->wake.try_send(std::error_code{}, *opened);
    co_return *opened;
}

}  // namespace velmora::transfer
