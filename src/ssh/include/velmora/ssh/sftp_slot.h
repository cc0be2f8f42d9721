#pragma once
// A once-only slot for one SFTP session of a connection. It starts empty; the first
// caller that needs the session opens it, callers arriving while that opening runs wait
// for it, and a failed opening is not remembered (the next caller tries again). Once set,
// the slot is never emptied or replaced: the session lives as long as the connection.
#include <functional>
#include <memory>
#include <mutex>

#include <velmora/base/error.h>

namespace velmora::sftp {
class SftpSession;
}

namespace velmora::ssh {

class SftpSlot {
public:
    using SessionPtr = std::shared_ptr<sftp::SftpSession>;
    using Opener = std::function<ErrorOr<SessionPtr>()>;

    SftpSlot() = default;
    SftpSlot(const SftpSlot&) = delete;
    SftpSlot& operator=(const SftpSlot&) = delete;

    // The session when one is set, else null.
    SessionPtr get() const {
        std::lock_guard lock(value_mutex_);
        return value_;
    }

    // The set session, or the result of `open` run by exactly one caller at a time.
    // Blocks the calling thread while another caller's opening runs.
    ErrorOr<SessionPtr> get_or_open(const Opener& open) {
        std::lock_guard opening(opening_mutex_);
        if (auto existing = get()) return existing;
        auto opened = open();
        if (!opened) return opened;
        std::lock_guard lock(value_mutex_);
        value_ = *opened;
        return value_;
    }

private:
    std::mutex opening_mutex_;  // one opening at a time, waiters in arrival order
    mutable std::mutex value_mutex_;
    SessionPtr value_;
};

}  // namespace velmora::ssh
