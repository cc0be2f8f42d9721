#include "channel_job.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <velmora/base/texts.h>

#include <velmora/ssh/channel_refusal.h>
#include <velmora/ssh/receive_window.h>

#include "velmora/sftp/session.h"

namespace velmora::transfer {

using namespace velmora::sftp;

namespace {

// Large enough to take all that libssh holds for the channel most of the time: only such
// a read widens the channel's window (velmora/ssh/receive_window.h).
constexpr std::size_t kBufferSize = 256 * 1024;
// The channel's receive window: room for every READ answer the client keeps in flight
// (16 of at most one packet each) and one more packet, so a slow line is not capped by
// the window before it is by the requests.
constexpr std::uint32_t kWindow = (kMaxInFlight + 1) * kDefaultPacketCap;
// What one step moves per direction before the session's other jobs get their turn.
constexpr std::size_t kStepBudget = 1024 * 1024;
// libssh reads the session socket 4 KiB per poll; one step drives at most this many such
// reads while the packets coming are still incomplete.
constexpr int kReadsPerStep = 256;

struct Buffer {
    std::unique_ptr<char[]> bytes{new char[kBufferSize]};
    std::size_t begin = 0, end = 0;
    bool empty() const { return begin == end; }
    std::size_t size() const { return end - begin; }
    void consume(std::size_t n) {
        begin += n;
        if (begin == end) begin = end = 0;
    }
};

class ChannelJob final : public ssh::SessionJob {
public:
    explicit ChannelJob(std::function<void(ErrorOr<Fd>)> opened) : opened_(std::move(opened)) {}
    ~ChannelJob() override {
        report(fail("Disconnected"));
        release(nullptr);
    }

    bool step(ssh::SessionCore& core) override {
        if (finished_) return false;
        ssh_session s = core.raw();
        if (stage_ == Stage::open) {
            if (!channel_) channel_ = ssh_channel_new(s);
            if (!channel_) return fail_open(core, "Channel send error");
            const int rc = ssh_channel_open_session(channel_);
            if (rc == SSH_AGAIN) return true;
            if (rc != SSH_OK) return fail_open(core, ssh::channel_open_error(s));
            stage_ = Stage::subsystem;
            const int sent = ssh_channel_request_subsystem(channel_, "sftp");
            // A refusal (when libssh already read it) is left to the version exchange like
            // a later one; only a request that could not be sent fails here.
            if (sent == SSH_ERROR && ssh_get_error_code(s) != SSH_REQUEST_DENIED)
                return fail_open(core, texts::kNoSftp(ssh_get_error(s)));
            request_pending_ = sent == SSH_AGAIN;
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return fail_open(core, "Channel send error");
            fd_.reset(pair[0]);
            Fd client_end(pair[1]);
            ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
            report(std::move(client_end));
            stage_ = Stage::relay;
        }
        if (request_pending_) {
            // The subsystem reply is only collected here; whatever it says, the client
            // finds out from the version exchange.
            request_pending_ = ssh_channel_request_subsystem(channel_, "sftp") == SSH_AGAIN;
        }
        if (!channel_to_socket(core) || !socket_to_channel()) {
            release(&core);
            return false;
        }
        update_watch(core);
        return true;
    }

    void session_ended(ssh::SessionCore& core) override {
        report(fail("Disconnected"));
        release(&core);
    }

    ssh::Clock::time_point wake_at() const override {
        return again_ ? ssh::Clock::time_point::min() : ssh::Clock::time_point::max();
    }

private:
    enum class Stage { open, subsystem, relay };

    bool fail_open(ssh::SessionCore& core, std::string text) {
        report(fail(std::move(text)));
        release(&core);
        return false;
    }

    void report(ErrorOr<Fd> result) {
        if (auto opened = std::exchange(opened_, nullptr)) opened(std::move(result));
    }

    // Server -> client. False when the relay ends. What libssh holds for the channel is
    // gathered (libssh reads the session socket 4 KiB per poll, so a packet may take
    // several reads) and handed to the socket in one write, so the client is woken once
    // per gathering rather than once per packet.
    bool channel_to_socket(ssh::SessionCore& core) {
        std::size_t moved = 0;
        int reads = 0;
        again_ = false;
        for (;;) {
            bool gathered = false;
            while (!channel_done_ && to_socket_.end < kBufferSize) {
                const auto before = core.bytes_received();
                const int n = window_.read(channel_, to_socket_.bytes.get() + to_socket_.end,
                                           static_cast<std::uint32_t>(kBufferSize - to_socket_.end));
                if (n == SSH_ERROR || n == SSH_EOF) {
                    channel_done_ = true;
                    break;
                }
                if (n == 0) {
                    if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) {
                        channel_done_ = true;
                        break;
                    }
                    // A read of the socket that completed no packet: read on while the
                    // socket gives, up to the step's share.
                    if (core.bytes_received() != before && ++reads < kReadsPerStep) continue;
                    break;
                }
                to_socket_.end += static_cast<std::size_t>(n);
                moved += static_cast<std::size_t>(n);
                gathered = true;
            }
            bool sent = false;
            while (!to_socket_.empty()) {
                auto n = ::send(fd_.get(), to_socket_.bytes.get() + to_socket_.begin, to_socket_.size(),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    socket_full_ = true;
                    return true;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                to_socket_.consume(static_cast<std::size_t>(n));
                sent = true;
            }
            socket_full_ = false;
            if (channel_done_) return false;  // everything before the end was handed on
            if (!gathered && !sent) return true;
            if (moved >= kStepBudget || reads >= kReadsPerStep) {
                again_ = true;
                return true;
            }
        }
    }

    // Client -> server. False when the relay ends.
    bool socket_to_channel() {
        std::size_t moved = 0;
        for (;;) {
            if (!to_channel_.empty()) {
                const auto window = ssh_channel_window_size(channel_);
                if (window == 0) return true;  // a window adjustment wakes the loop
                const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(to_channel_.size(), window));
                const int n = ssh_channel_write(channel_, to_channel_.bytes.get() + to_channel_.begin, len);
                if (n < 0) return false;
                if (n == 0) return true;
                to_channel_.consume(static_cast<std::size_t>(n));
                moved += static_cast<std::size_t>(n);
                continue;
            }
            if (moved >= kStepBudget) {
                again_ = true;
                return true;
            }
            auto n = ::recv(fd_.get(), to_channel_.bytes.get(), kBufferSize, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // the client has gone: the session ends
            to_channel_.end = static_cast<std::size_t>(n);
        }
    }

    // The socket wakes the loop when the client has written (only while there is room to
    // read it) or when it can take the server's bytes again.
    void update_watch(ssh::SessionCore& core) {
        short events = 0;
        if (to_channel_.empty()) events |= POLLIN;
        if (socket_full_) events |= POLLOUT;
        if (events == watched_) return;
        watched_ = events;
        if (events == 0) core.unwatch_fd(fd_.get());
        else core.watch_fd(fd_.get(), events, [](short) {});
    }

    void release(ssh::SessionCore* core) {
        if (finished_) return;
        finished_ = true;
        again_ = false;
        if (fd_) {
            if (core && watched_) core->unwatch_fd(fd_.get());
            fd_.reset();
        }
        if (channel_) {
            if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
            ssh_channel_free(std::exchange(channel_, nullptr));
        }
    }

    std::function<void(ErrorOr<Fd>)> opened_;
    Stage stage_ = Stage::open;
    ssh_channel channel_ = nullptr;
    Fd fd_;
    Buffer to_socket_;
    Buffer to_channel_;
    ssh::ReceiveWindow window_{kWindow};
    bool request_pending_ = false;
    bool socket_full_ = false;
    bool channel_done_ = false;  // the channel's end (or an error) was seen
    bool again_ = false;
    short watched_ = 0;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<ssh::SessionJob> make_channel_job(std::function<void(ErrorOr<Fd>)> opened) {
    return std::make_unique<ChannelJob>(std::move(opened));
}

}  // namespace velmora::transfer
