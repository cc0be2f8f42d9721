#pragma once
// The bounded hand-over between a download's reader thread and its receive loop: at most
// `capacity` messages wait, so a slow disk makes the reader wait instead of memory grow.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::voice::detail {

// A chunk of the body in body order (empty = end of body), or a read failure.
struct ChunkMessage {
    std::vector<char> bytes;
    bool failed = false;
};

class ChunkChannel {
public:
    explicit ChunkChannel(std::size_t capacity) : capacity_(capacity) {}

    // Blocks while the channel is full. False when the receiver has stopped receiving.
    bool send(ChunkMessage message) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(message));
        cv_.notify_all();
        return true;
    }

    // The sending side is done; a receiver then sees the channel as closed once it is empty.
    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_gone_ = true;
        cv_.notify_all();
    }

    // The receive loop has stopped; every later send fails at once.
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
        cv_.notify_all();
    }
    bool receiver_gone() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

    enum class Got { message, timeout, closed };
    // Waits at most `wait` for the next message.
    Got receive(std::chrono::milliseconds wait, ChunkMessage& out) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty() || sender_gone_; })) return Got::timeout;
        if (queue_.empty()) return Got::closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        return Got::message;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ChunkMessage> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

}  // namespace velmora::voice::detail
