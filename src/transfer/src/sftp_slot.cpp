#include <velmora/transfer/sftp_slot.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::transfer {

// One waiting caller: woken with true when the slot was set, false when the permit was
// handed to it.
struct SftpSlot::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, bool)> wake;
};

namespace {

// Gives the permit back when its holder ends without having set the slot (a failed
// opening, or a task abandoned while opening).
struct PermitHolder {
    std::function<void()> give_back;
    ~PermitHolder() {
        if (give_back) give_back();
    }
};

}  // namespace

SftpSlot::SessionPtr SftpSlot::get() const {
    if (!set_.load(std::memory_order_acquire)) return nullptr;
    return value_;
}

void SftpSlot::pass_permit() {
    while (!waiters_.empty()) {
        auto next = waiters_.front().lock();
        waiters_.pop_front();
        if (next && next->wake.try_send(std::error_code{}, false)) return;
    }
    permit_taken_ = false;
}

asio::awaitable<ErrorOr<SftpSlot::SessionPtr>> SftpSlot::get_or_open(Opener open) {
    if (auto session = get()) co_return session;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (set_.load(std::memory_order_acquire)) co_return value_;
        if (!permit_taken_) {
            permit_taken_ = true;
        } else {
            waiter = std::make_shared<Waiter>(executor);
            waiters_.push_back(waiter);
        }
    }
    if (waiter) {
        const bool was_set = co_await waiter->wake.async_receive(asio::use_awaitable);
        if (was_set) co_return get();
    }
    // Holding the permit.
    PermitHolder holder{[this] {
        std::lock_guard lock(mutex_);
        pass_permit();
    }};
    {
        std::lock_guard lock(mutex_);
        if (set_.load(std::memory_order_acquire)) {
            // Set while this caller waited: the permit is not needed and not given back
            // (no further opening can happen).
            holder.give_back = nullptr;
            co_return value_;
        }
    }
    auto opened = co_await open();
    if (!opened) co_return opened;  // the holder gives the permit to the next in line
    holder.give_back = nullptr;
    std::deque<std::weak_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        value_ = *opened;
        set_.store(true, std::memory_order_release);
        woken.swap(waiters_);
    }
    for (auto& w : woken)
        if (auto live = w.lock()) live->wake.try_send(std::error_code{}, true);
    co_return *opened;
}

}  // namespace velmora::transfer
