// The copy between a TCP socket and an SSH channel, and the opening of a "direct-tcpip"
// channel for an accepted local connection. Everything here runs on the owner thread.
#include "relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <libssh/callbacks.h>
#include <velmora/ssh/receive_window.h>

namespace velmora::tunnel {

namespace {

// What one step of a relay may move per direction before the other jobs of the loop get
// their turn (the shell and the other relays); a direction that stops at this limit asks
// for the next round at once instead of waiting for the poll.
constexpr std::size_t kStepBudget = 256 * 1024;
// Socket -> channel: one read of the socket, written as a few maximum-size SSH packets.
constexpr std::size_t kToChannelSize = 128 * 1024;
// Channel -> socket: what libssh holds for the channel is gathered up to this size and
// handed to the socket in one write.
constexpr std::size_t kToSocketSize = 64 * 1024;
// libssh reads the session socket 4 KiB per poll; a relay that is receiving drives at
// most this many such reads in one step while the packets coming are still incomplete.
constexpr int kReadsPerStep = 64;

struct Buffer {
    explicit Buffer(std::size_t capacity) : bytes(new char[capacity]), capacity(capacity) {}
    std::unique_ptr<char[]> bytes;
    std::size_t capacity;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
    std::size_t size() const { return end - begin; }
    char* data() { return bytes.get() + begin; }
    char* tail() { return bytes.get() + end; }
    std::size_t room() const { return capacity - end; }
    void consume(std::size_t n) {
        begin += n;
        if (begin == end) begin = end = 0;
    }
};

// Readiness of the relay's socket as the loop's poll last reported it, and news on its
// channel as libssh reported it; the callbacks only note them.
struct SocketState {
    bool readable = true;  // false after a read found the socket drained
    bool writable = true;  // false after a write found the socket full
    // Data, EOF or close came for the channel since the relay last looked (it looks at
    // once when it starts: data may have come before the callbacks were set).
    bool channel_news = true;
};

class CopyJob final : public ssh::SessionJob {
public:
    CopyJob(Fd fd, ssh_channel channel)
        : fd_(std::move(fd)),
          channel_(channel),
          state_(std::make_shared<SocketState>()),
          to_socket_(kToSocketSize),
          to_channel_(kToChannelSize) {
        // The data stays in libssh's buffer (the callback takes none of it): the relay
        // reads it when the socket can take it, and libssh opens the window as it does.
        callbacks_.size = sizeof callbacks_;
        callbacks_.userdata = state_.get();
        callbacks_.channel_data_function = [](ssh_session, ssh_channel, void*, std::uint32_t, int, void* user) {
            static_cast<SocketState*>(user)->channel_news = true;
            return 0;
        };
        callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* user) {
            static_cast<SocketState*>(user)->channel_news = true;
        };
        callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* user) {
            static_cast<SocketState*>(user)->channel_news = true;
        };
        ssh_set_channel_callbacks(channel_, &callbacks_);
    }
    ~CopyJob() override { release(nullptr); }

    bool step(ssh::SessionCore& core) override {
        if (finished_) return false;
        again_ = false;
        if (!channel_to_socket(core) || !socket_to_channel(core.raw())) {
            release(&core);
            return false;
        }
        if (to_socket_done_ && to_channel_done_) {
            release(&core);
            return false;
        }
        update_watch(core);
        return true;
    }

    void session_ended(ssh::SessionCore& core) override {
        // The channel is gone with the session: what it still had for the socket is
        // written when the socket takes it at once, then the socket is half-closed.
        if (!finished_ && !to_socket_done_) {
            while (!to_socket_.empty()) {
                auto n = ::send(fd_.get(), to_socket_.data(), to_socket_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                to_socket_.consume(static_cast<std::size_t>(n));
            }
            ::shutdown(fd_.get(), SHUT_WR);
        }
        release(&core);
    }

    // A step that stopped at its budget runs again in the next round without waiting.
    ssh::Clock::time_point wake_at() const override {
        return again_ ? ssh::Clock::time_point::min() : ssh::Clock::time_point::max();
    }

private:
    // Server -> socket. False on an error that ends the relay.
    bool channel_to_socket(ssh::SessionCore& core) {
        std::size_t moved = 0;
        int reads = 0;
        const bool receiving = receiving_;
        receiving_ = false;
        while (!to_socket_done_) {
            // Gather what libssh holds for the channel, then hand it to the socket.
            while (!channel_ended_ && to_socket_.room() > 0) {
                if (channel_empty_ && !state_->channel_news) break;
                state_->channel_news = false;
                const auto before = core.bytes_received();
                int available = ssh_channel_poll(channel_, 0);  // polls the session when empty
                if (available == SSH_ERROR) return false;
                if (available == SSH_EOF || (available == 0 && ssh_channel_is_closed(channel_))) {
                    channel_ended_ = true;
                    break;
                }
                if (available == 0) {
                    // A poll that read bytes may have left a packet half complete: a relay
                    // that is receiving reads on while the socket keeps giving, up to its
                    // share of the step (an idle relay leaves the reading to the loop).
                    const bool got_bytes = core.bytes_received() != before;
                    if (got_bytes && (receiving || moved > 0) && ++reads < kReadsPerStep) continue;
                    channel_empty_ = true;
                    break;
                }
                channel_empty_ = false;
                int n = window_.read(channel_, to_socket_.tail(), static_cast<std::uint32_t>(to_socket_.room()));
                if (n == SSH_EOF) continue;
                if (n < 0) return false;
                if (n == 0) break;
                to_socket_.end += static_cast<std::size_t>(n);
                moved += static_cast<std::size_t>(n);
                receiving_ = true;
            }
            if (!to_socket_.empty()) {
                if (!state_->writable) return true;
                auto n = ::send(fd_.get(), to_socket_.data(), to_socket_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    state_->writable = false;
                    return true;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;  // an error, or a write that took nothing
                const bool all = static_cast<std::size_t>(n) == to_socket_.size();
                to_socket_.consume(static_cast<std::size_t>(n));
                if (!all) {
                    state_->writable = false;  // the socket is full: its POLLOUT resumes
                    return true;
                }
            }
            if (channel_ended_) {
                if (::shutdown(fd_.get(), SHUT_WR) != 0) return false;
                to_socket_done_ = true;
                return true;
            }
            if (channel_empty_ && !state_->channel_news) return true;
            if (moved >= kStepBudget || reads >= kReadsPerStep) {
                again_ = true;
                return true;
            }
        }
        return true;
    }

    // Socket -> server. False on an error that ends the relay.
    bool socket_to_channel(ssh_session session) {
        std::size_t moved = 0;
        while (!to_channel_done_) {
            if (!to_channel_.empty()) {
                auto window = ssh_channel_window_size(channel_);
                if (window == 0) return true;  // a window adjustment wakes the loop
                auto len = static_cast<std::uint32_t>(std::min<std::size_t>(to_channel_.size(), window));
                int n = ssh_channel_write(channel_, to_channel_.data(), len);
                if (n < 0) return false;
                if (n == 0) return true;  // the session is blocked (key exchange)
                to_channel_.consume(static_cast<std::size_t>(n));
                moved += static_cast<std::size_t>(n);
                if (!to_channel_.empty()) return true;
            }
            // While libssh still holds output the session socket has not taken, reading
            // on would only pile it up; the socket's readiness for writing wakes the loop.
            // (SSH_WRITE_PENDING cannot tell: libssh 0.10 leaves it set while the session
            // socket stays readable, which would hold this direction for a whole download.)
            if (ssh_blocking_flush(session, 0) != SSH_OK) return true;
            if (moved >= kStepBudget) {
                again_ = true;
                return true;
            }
            if (!state_->readable) return true;
            auto window = ssh_channel_window_size(channel_);
            if (window == 0) return true;
            const auto want = std::min<std::size_t>(to_channel_.capacity, window);
            auto n = ::recv(fd_.get(), to_channel_.bytes.get(), want, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                state_->readable = false;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                if (ssh_channel_send_eof(channel_) == SSH_ERROR) return false;
                to_channel_done_ = true;
                return true;
            }
            // A short read drained the socket; its POLLIN tells when more has come.
            if (static_cast<std::size_t>(n) < want) state_->readable = false;
            to_channel_.begin = 0;
            to_channel_.end = static_cast<std::size_t>(n);
        }
        return true;
    }

    void update_watch(ssh::SessionCore& core) {
        short events = 0;
        if (!to_channel_done_ && !state_->readable) events |= POLLIN;
        if (!to_socket_done_ && !state_->writable) events |= POLLOUT;
        if (events == watch_events_) return;
        watch_events_ = events;
        if (events == 0) {
            // Nothing to wait for on the socket: the session socket wakes the loop.
            core.unwatch_fd(fd_.get());
            watched_ = false;
            return;
        }
        core.watch_fd(fd_.get(), events, [state = state_](short revents) {
            // An error or hang-up is found by the next read or write.
            if (revents & (POLLIN | POLLHUP | POLLERR)) state->readable = true;
            if (revents & (POLLOUT | POLLHUP | POLLERR)) state->writable = true;
        });
        watched_ = true;
    }

    void release(ssh::SessionCore* core) {
        if (finished_) return;
        finished_ = true;
        again_ = false;
        if (core && watched_) core->unwatch_fd(fd_.get());
        watched_ = false;
        fd_.reset();
        if (channel_) {
            // A freed channel stays in libssh until the server's close comes: its
            // callbacks must not outlive the job.
            ssh_remove_channel_callbacks(channel_, &callbacks_);
            ssh_channel_free(channel_);
        }
        channel_ = nullptr;
    }

    Fd fd_;
    ssh_channel channel_;
    std::shared_ptr<SocketState> state_;
    Buffer to_socket_;
    Buffer to_channel_;
    ssh::ReceiveWindow window_;
    bool to_socket_done_ = false;
    bool to_channel_done_ = false;
    // The channel's end (EOF or close) was seen; the socket is half-closed once the data
    // before it has been written.
    bool channel_ended_ = false;
    // The last look found nothing buffered for the channel.
    bool channel_empty_ = false;
    // The last step took data from the channel.
    bool receiving_ = false;
    ssh_channel_callbacks_struct callbacks_{};
    bool again_ = false;
    bool watched_ = false;
    short watch_events_ = 0;
    bool finished_ = false;
};

class LocalOpenJob final : public ssh::SessionJob {
public:
    LocalOpenJob(ssh_session session, Fd fd, std::string host, std::uint16_t port, std::string originator,
                 std::uint16_t originator_port, ssh::Clock::time_point deadline)
        : fd_(std::move(fd)),
          channel_(ssh_channel_new(session)),
          host_(std::move(host)),
          port_(port),
          originator_(std::move(originator)),
          originator_port_(originator_port),
          deadline_(deadline) {}
    ~LocalOpenJob() override { release(); }

    bool step(ssh::SessionCore& core) override {
        if (!channel_) return false;  // no channel could be made: the socket is closed
        int rc = ssh_channel_open_forward(channel_, host_.c_str(), port_, originator_.c_str(), originator_port_);
        if (rc == SSH_OK) {
            if (!fd_) return false;  // confirmed after the limit: released (closed) here
            core.add_job(make_copy_job(std::move(fd_), std::exchange(channel_, nullptr)));
            return false;
        }
        if (rc != SSH_AGAIN) {
            release();  // refused: the local connection is closed as the refusal is handled
            return false;
        }
        if (fd_ && ssh::Clock::now() >= deadline_) {
            // The local side gives up; the channel is kept until the server answers, so
            // that a late confirmation is closed instead of staying open on the server.
            fd_.reset();
        }
        return true;
    }

    void session_ended(ssh::SessionCore&) override { release(); }

    ssh::Clock::time_point wake_at() const override { return fd_ ? deadline_ : ssh::Clock::time_point::max(); }

private:
    void release() {
        fd_.reset();
        if (channel_) ssh_channel_free(std::exchange(channel_, nullptr));
    }

    Fd fd_;
    ssh_channel channel_;
    std::string host_;
    std::uint16_t port_;
    std::string originator_;
    std::uint16_t originator_port_;
    ssh::Clock::time_point deadline_;
};

}  // namespace

std::unique_ptr<ssh::SessionJob> make_copy_job(Fd fd, ssh_channel channel) {
    return std::make_unique<CopyJob>(std::move(fd), channel);
}

std::unique_ptr<ssh::SessionJob> make_local_open_job(ssh_session session, Fd fd, std::string target_host,
                                                     std::uint16_t target_port, std::string originator,
                                                     std::uint16_t originator_port, ssh::Clock::time_point deadline) {
    return std::make_unique<LocalOpenJob>(session, std::move(fd), std::move(target_host), target_port,
                                          std::move(originator), originator_port, deadline);
}

}  // namespace velmora::tunnel
