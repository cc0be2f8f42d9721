#pragma once
// Flow control of one connection's shell output. The pump counts what it forwards to the
// page in `sent`; the page reports what it has processed with ssh_ack into `acked`. While
// more than kWindow bytes are unacknowledged the pump waits once per message, up to 100 ms,
// for an acknowledgement.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace velmora::ssh {

struct OutputFlow {
    static constexpr std::uint64_t kWindow = 2'097'152;

    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> acked{0};

    // Unacknowledged bytes; 0 when the page acknowledged more than was sent.
    std::uint64_t unacked() const {
        auto s = sent.load();
        auto a = acked.load();
        return s > a ? s - a : 0;
    }

    bool over_window() const { return unacked() > kWindow; }

    // Adds an acknowledgement and signals the wake-up.
    void acknowledge(std::uint64_t bytes) {
        acked.fetch_add(bytes);
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
            notify = on_signal_;
        }
        if (notify) notify();
    }

    // Takes the pending wake-up signal (at most one is kept); true when there was one.
    bool take_signal() {
        std::lock_guard lock(mutex_);
        return std::exchange(signalled_, false);
    }

    // Called after each signal, so the pump's event loop can wake up at once.
    void set_on_signal(std::function<void()> notify) {
        std::lock_guard lock(mutex_);
        on_signal_ = std::move(notify);
    }

private:
    std::mutex mutex_;
    bool signalled_ = false;
    std::function<void()> on_signal_;
};

}  // namespace velmora::ssh
