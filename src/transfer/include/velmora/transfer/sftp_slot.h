#pragma once
// The slot for one SFTP session of a connection. It starts empty; the first caller that
// needs the session opens it, callers arriving while that opening runs wait for it without
// blocking a thread (in arrival order), and a failed opening is not remembered: the next
// waiter in line opens again. A stored session is handed out while it is usable; once it
// has ended (the server closed it, broke the protocol or left a request unanswered) it is
// forgotten, and the next caller opens a new one under the same one-at-a-time rule, so one
// bad moment costs the commands it hit, not the connection.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include <velmora/base/error.h>

namespace velmora::sftp {
class SftpSession;
}

namespace velmora::transfer {

class SftpSlot {
public:
    using SessionPtr = std::shared_ptr<sftp::SftpSession>;
    using Opener = std::function<asio::awaitable<ErrorOr<SessionPtr>>()>;

    SftpSlot() = default;
    SftpSlot(const SftpSlot&) = delete;
    SftpSlot& operator=(const SftpSlot&) = delete;

    // The stored session while it is usable, else null.
    SessionPtr get() const;

    // The stored usable session, or the result of `open`, which runs for one caller at a
    // time (the holder of the slot's one permit). A caller abandoned while it holds the
    // permit gives it back.
    asio::awaitable<ErrorOr<SessionPtr>> get_or_open(Opener open);

    struct Waiter;

private:
    // Hands the permit to the next live waiter, or returns it. Called with `mutex_` held.
    void pass_permit();

    mutable std::mutex mutex_;
    SessionPtr value_;
    bool permit_taken_ = false;
    std::deque<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace velmora::transfer
