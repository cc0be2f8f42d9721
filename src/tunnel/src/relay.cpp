// The copy between a TCP socket and an SSH channel, and the opening of a "direct-tcpip"
// channel for an accepted local connection. Everything here runs on the owner thread.
#include "relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <cerrno>

namespace velmora::tunnel {

namespace {

constexpr std::size_t kBufferSize = 8192;
// Chunks one direction moves per loop round before the other relays get their turn.
constexpr int kChunksPerStep = 32;

struct Buffer {
    std::array<char, kBufferSize> bytes{};
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
    std::size_t size() const { return end - begin; }
    void reset(std::size_t n) {
        begin = 0;
        end = n;
    }
};

class CopyJob final : public ssh::SessionJob {
public:
    CopyJob(int fd, ssh_channel channel) : fd_(fd), channel_(channel) {}
    ~CopyJob() override { release(nullptr); }

    bool step(ssh::SessionCore& core) override {
        if (finished_) return false;
        if (!channel_to_socket() || !socket_to_channel(core.raw())) {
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
                auto n = ::send(fd_, to_socket_.bytes.data() + to_socket_.begin, to_socket_.size(),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0) break;
                to_socket_.begin += static_cast<std::size_t>(n);
            }
            ::shutdown(fd_, SHUT_WR);
        }
        release(&core);
    }

private:
    // Server -> socket. False on an error that ends the relay.
    bool channel_to_socket() {
        for (int k = 0; k < kChunksPerStep && !to_socket_done_; ++k) {
            if (!to_socket_.empty()) {
                auto n = ::send(fd_, to_socket_.bytes.data() + to_socket_.begin, to_socket_.size(),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    want_write_ = true;
                    return true;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;  // an error, or a write that took nothing
                to_socket_.begin += static_cast<std::size_t>(n);
                if (!to_socket_.empty()) continue;
            }
            want_write_ = false;
            int available = ssh_channel_poll(channel_, 0);
            if (available == SSH_EOF || (available == 0 && ssh_channel_is_closed(channel_))) {
                if (::shutdown(fd_, SHUT_WR) != 0) return false;
                to_socket_done_ = true;
                return true;
            }
            if (available == SSH_ERROR) return false;
            if (available == 0) return true;
            int n = ssh_channel_read_nonblocking(channel_, to_socket_.bytes.data(), kBufferSize, 0);
            if (n == SSH_EOF) continue;
            if (n < 0) return false;
            to_socket_.reset(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Socket -> server. False on an error that ends the relay.
    bool socket_to_channel(ssh_session session) {
        want_read_ = false;
        for (int k = 0; k < kChunksPerStep && !to_channel_done_; ++k) {
            if (!to_channel_.empty()) {
                auto window = ssh_channel_window_size(channel_);
                if (window == 0) return true;  // a window adjustment wakes the loop
                auto len = static_cast<std::uint32_t>(std::min<std::size_t>(to_channel_.size(), window));
                int n = ssh_channel_write(channel_, to_channel_.bytes.data() + to_channel_.begin, len);
                if (n < 0) return false;
                if (n == 0) return true;
                to_channel_.begin += static_cast<std::size_t>(n);
                if (!to_channel_.empty()) return true;
            }
            // While libssh still holds unsent output, reading on would only pile it up;
            // the session socket's readiness for writing wakes the loop.
            if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) return true;
            auto window = ssh_channel_window_size(channel_);
            if (window == 0) return true;
            auto n = ::recv(fd_, to_channel_.bytes.data(), std::min<std::size_t>(kBufferSize, window),
                            MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                want_read_ = true;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                if (ssh_channel_send_eof(channel_) == SSH_ERROR) return false;
                to_channel_done_ = true;
                return true;
            }
            to_channel_.reset(static_cast<std::size_t>(n));
        }
        if (!to_channel_done_ && to_channel_.empty()) want_read_ = true;
        return true;
    }

    void update_watch(ssh::SessionCore& core) {
        short events = 0;
        if (want_read_ && !to_channel_done_) events |= POLLIN;
        if (want_write_ && !to_socket_done_) events |= POLLOUT;
        if (events == watch_events_) return;
        watch_events_ = events;
        if (events == 0) {
            // Nothing to wait for on the socket: the session socket wakes the loop.
            core.unwatch_fd(fd_);
            watched_ = false;
            return;
        }
        core.watch_fd(fd_, events, [](short) {});
        watched_ = true;
    }

    void release(ssh::SessionCore* core) {
        if (finished_) return;
        finished_ = true;
        if (core && watched_) core->unwatch_fd(fd_);
        watched_ = false;
        close_fd(fd_);
        fd_ = -1;
        if (channel_) ssh_channel_free(channel_);
        channel_ = nullptr;
    }

    int fd_;
    ssh_channel channel_;
    Buffer to_socket_;
    Buffer to_channel_;
    bool to_socket_done_ = false;
    bool to_channel_done_ = false;
    bool want_read_ = true;
    bool want_write_ = false;
    bool watched_ = false;
    short watch_events_ = 0;
    bool finished_ = false;
};

class LocalOpenJob final : public ssh::SessionJob {
public:
    LocalOpenJob(ssh_session session, int fd, std::string host, std::uint16_t port,
                 std::string originator, std::uint16_t originator_port, ssh::Clock::time_point deadline)
        : fd_(fd), channel_(ssh_channel_new(session)), host_(std::move(host)), port_(port),
          originator_(std::move(originator)), originator_port_(originator_port), deadline_(deadline) {}
    ~LocalOpenJob() override { release(); }

    bool step(ssh::SessionCore& core) override {
        if (!channel_) return false;  // no channel could be made: the socket is closed
        int rc = ssh_channel_open_forward(channel_, host_.c_str(), port_, originator_.c_str(),
                                          originator_port_);
        if (rc == SSH_OK) {
            if (fd_ < 0) return false;  // confirmed after the limit: released (closed) here
            core.add_job(make_copy_job(std::exchange(fd_, -1), std::exchange(channel_, nullptr)));
            return false;
        }
        if (rc != SSH_AGAIN) return false;
        if (fd_ >= 0 && ssh::Clock::now() >= deadline_) {
            // The local side gives up; the channel is kept until the server answers, so
            // that a late confirmation is closed instead of staying open on the server.
            close_fd(std::exchange(fd_, -1));
        }
        return true;
    }

    void session_ended(ssh::SessionCore&) override { release(); }

    ssh::Clock::time_point wake_at() const override {
        return fd_ >= 0 ? deadline_ : ssh::Clock::time_point::max();
    }

private:
    void release() {
        if (fd_ >= 0) close_fd(std::exchange(fd_, -1));
        if (channel_) ssh_channel_free(std::exchange(channel_, nullptr));
    }

    int fd_;
    ssh_channel channel_;
    std::string host_;
    std::uint16_t port_;
    std::string originator_;
    std::uint16_t originator_port_;
    ssh::Clock::time_point deadline_;
};

}  // namespace

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

std::unique_ptr<ssh::SessionJob> make_copy_job(int fd, ssh_channel channel) {
    return std::make_unique<CopyJob>(fd, channel);
}

std::unique_ptr<ssh::SessionJob> make_local_open_job(ssh_session session, int fd,
                                                     std::string target_host,
                                                     std::uint16_t target_port,
                                                     std::string originator,
                                                     std::uint16_t originator_port,
                                                     ssh::Clock::time_point deadline) {
    return std::make_unique<LocalOpenJob>(session, fd, std::move(target_host), target_port,
                                          std::move(originator), originator_port, deadline);
}

}  // namespace velmora::tunnel
