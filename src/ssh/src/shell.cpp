// The shell job: reads the shell channel without blocking, forwards output under the
// flow-control rule, and writes queued keystrokes as the channel window allows.
#include "shell.h"

#include <libssh/callbacks.h>
#include <velmora/ssh/receive_window.h>

#include <velmora/ssh/channel_refusal.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>
#include <velmora/base/texts.h>

namespace velmora::ssh {

namespace {

constexpr std::size_t kReadSize = 32768;  // one write to the channel at most
// The largest message to the page: a larger read goes out as several, in order.
constexpr std::size_t kMessageCap = 32768;
// What the job holds for the page at most. It takes output from libssh only within this
// bound, and from libssh's buffer only all of it at once (see pull), which this bound
// always allows once the queue has drained: libssh never holds more than the window we
// keep (2 MiB, widened only while it holds nothing) plus one packet a server may send
// past it.
constexpr std::size_t kQueueBound = kChannelWindow + ReceiveWindow::kScratchSize;
constexpr auto kFlowWait = std::chrono::milliseconds(100);
constexpr int kDeliveriesPerStep = 64;

struct PendingWrite {
    std::string data;
    std::size_t offset = 0;
    std::function<void(ErrorOr<void>)> done;
};

}  // namespace

// Flow of shell output, and why it stays bounded: libssh widens the channel's SSH window
// (lets the server send more) when a read takes data out of its buffer, and when a data
// packet arrives and what it holds plus the open window is below half its window base.
// So the job takes output only as far as it may hand it on (the data callback consumes
// at most the room left under kQueueBound and leaves the rest in libssh), and it reads
// libssh's buffer only when it can take all of it (a partial read would widen the window
// with data still held, and repeated partial reads would let libssh's buffer grow without
// end). While the page is over its window the pump hands on one message per 100 ms, the
// queue stays full, libssh stops widening the window, and the server is held back.
struct ShellState {
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<OutputFlow> flow;
    std::unique_ptr<ShellSink> sink;
    bool started = false;
    bool finished = false;
    bool close_seen = false;
    bool eof_seen = false;
    // The server refused the shell; its channel was closed at once.
    bool refused = false;
    // Bytes of a write reached the channel: the user has used this shell.
    bool typed = false;
    // The shell has ended and the connection goes on without one.
    bool no_shell = false;
    // Read from the channel, not yet delivered: bytes [head, size) of `output`.
    std::vector<std::byte> output;
    std::size_t head = 0;
    bool held_in_library = false;  // on_data left output in libssh's buffer
    // The channel's window is kept at 2 MiB (libssh alone keeps it at 1,280,000 at most).
    ReceiveWindow window;
    std::unique_ptr<std::byte[]> scratch;
    std::deque<PendingWrite> writes;
    bool waiting = false;  // a flow wait is running for the next delivery
    Clock::time_point wait_until{};

    ~ShellState() { release(); }

    void release() {
        if (channel) {
            ssh_remove_channel_callbacks(channel, &callbacks);
            ssh_channel_free(channel);
            channel = nullptr;
        }
    }

    std::size_t queued() const { return output.size() - head; }
    std::size_t room() const { return kQueueBound > queued() ? kQueueBound - queued() : 0; }
    bool has_output() const { return queued() > 0; }

    void enqueue(const void* data, std::size_t len) {
        if (head > 0 && head >= output.size() / 2) {
            output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        auto p = static_cast<const std::byte*>(data);
        output.insert(output.end(), p, p + len);
    }

    static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* user) {
        auto* self = static_cast<ShellState*>(user);
        const std::size_t take = std::min<std::size_t>(len, self->room());
        if (take < len) self->held_in_library = true;  // libssh keeps the rest
        if (take > 0) self->enqueue(data, take);
        self->window.consumed(take);
        return static_cast<int>(take);
    }

    // At end of file libssh still holds what on_data left there; take it now, while the
    // channel is open, because libssh refuses reads once the close has arrived. The
    // server sends nothing more, so this cannot widen anything.
    static void on_eof(ssh_session, ssh_channel channel, void* user) {
        auto* self = static_cast<ShellState*>(user);
        self->eof_seen = true;
        self->held_in_library = false;
        std::vector<std::byte> buffer(kReadSize);
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            while (true) {
                int available = ssh_channel_poll(channel, is_stderr);
                if (available <= 0) break;
                int n = ssh_channel_read_timeout(
                    channel, buffer.data(), static_cast<std::uint32_t>(std::min<std::size_t>(available, kReadSize)),
                    is_stderr, 0);
                if (n <= 0) break;
                self->enqueue(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }

    static void on_close(ssh_session, ssh_channel, void* user) { static_cast<ShellState*>(user)->close_seen = true; }

    void install_callbacks() {
        callbacks.size = sizeof callbacks;
        callbacks.userdata = this;
        callbacks.channel_data_function = &ShellState::on_data;
        callbacks.channel_eof_function = &ShellState::on_eof;
        callbacks.channel_close_function = &ShellState::on_close;
        ssh_set_channel_callbacks(channel, &callbacks);
    }

    // Output libssh kept back while the queue was full: taken only when all of it fits.
    void pull() {
        if (!held_in_library) return;
        if (!channel || close_seen || eof_seen) {
            held_in_library = false;
            return;
        }
        // ssh_channel_poll does not touch the network while libssh holds data.
        int out = ssh_channel_poll(channel, 0);
        if (close_seen || eof_seen) return;  // the poll ran the callbacks
        int err = ssh_channel_poll(channel, 1);
        if (close_seen || eof_seen) return;
        const std::size_t held = static_cast<std::size_t>(std::max(out, 0)) +
                                 static_cast<std::size_t>(std::max(err, 0));
        if (held == 0) {
            held_in_library = false;
            return;
        }
        if (held > room()) return;  // once the queue has drained further
        held_in_library = false;    // on_data sets it again for what arrives meanwhile
        // One read per stream, of everything libssh holds there.
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            int available = ssh_channel_poll(channel, is_stderr);
            if (close_seen || eof_seen) return;
            if (available <= 0) continue;
            if (static_cast<std::size_t>(available) > room()) {  // arrived meanwhile
                held_in_library = true;
                return;
            }
            std::vector<std::byte> buffer(static_cast<std::size_t>(available));
            int n = window.read(channel, buffer.data(), static_cast<std::uint32_t>(available), is_stderr);
            if (n > 0) enqueue(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    // Widens the window once half of it was consumed through on_data. Only with room for
    // what the widening read may hand over, so the queue stays within its bound.
    void widen() {
        if (!channel || held_in_library || close_seen || eof_seen) return;
        if (room() < ReceiveWindow::kScratchSize) return;
        if (!scratch) scratch.reset(new std::byte[ReceiveWindow::kScratchSize]);
        const int n = window.widen_idle(channel, {scratch.get(), ReceiveWindow::kScratchSize});
        if (n > 0) enqueue(scratch.get(), static_cast<std::size_t>(n));
    }

    void fail_writes(const std::string& why) {
        auto pending = std::move(writes);
        writes.clear();
        for (auto& w : pending)
            if (w.done) w.done(fail(why));
    }

    void drive_writes(ssh_session session) {
        while (!writes.empty() && channel) {
            auto& w = writes.front();
            if (w.offset < w.data.size()) {
                auto left = w.data.size() - w.offset;
                int n = ssh_channel_write(channel, w.data.data() + w.offset,
                                          static_cast<std::uint32_t>(std::min(left, kReadSize)));
                if (n < 0) {
                    fail_writes(ssh_get_error(session));
                    return;
                }
                w.offset += static_cast<std::size_t>(n);
                if (n > 0) typed = true;
                if (w.offset < w.data.size()) return;  // window full: go on after an adjust
            }
            auto done = std::move(w.done);
            writes.pop_front();
            if (done) done({});
        }
    }

    // One message of at most kMessageCap bytes.
    void deliver_one() {
        const std::size_t n = std::min(queued(), kMessageCap);
        std::span<const std::byte> message(output.data() + head, n);
        head += n;
        flow->sent.fetch_add(n);
        sink->output(message);
        if (head == output.size()) {
            output.clear();
            head = 0;
        }
    }

    // Delivers queued output; while the page is more than the window behind, each
    // delivery waits once for an acknowledgement or 100 ms.
    void pump(bool final) {
        for (int k = 0; k < kDeliveriesPerStep && has_output(); ++k) {
            if (!final && flow->over_window()) {
                auto now = Clock::now();
                if (!waiting) {
                    // A signal kept from an acknowledgement that came while no wait ran
                    // ends this wait at once (take_signal below).
                    waiting = true;
                    wait_until = now + kFlowWait;
                }
                if (!flow->take_signal() && now < wait_until) return;
            }
            waiting = false;
            deliver_one();
        }
    }

    // The connection goes on without a shell: nothing is sent or read on its channel again.
    void leave_shell() {
        no_shell = true;
        fail_writes(texts::kNoShellRunning.c_str());
        release();
    }

    void finish(bool clean) {
        if (finished) return;
        finished = true;
        fail_writes(texts::kConnectionGone.c_str());
        release();
        if (sink) sink->finished(clean);
    }
};

namespace {

class ShellJob final : public SessionJob {
public:
    explicit ShellJob(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}

    bool step(SessionCore& core) override {
        auto& s = *state_;
        if (s.finished) return false;
        if (s.no_shell) return true;  // stays until the session ends
        if (s.refused) return shell_over(s);
        s.drive_writes(core.raw());
        s.pull();
        s.pump(false);
        s.pull();
        s.widen();
        if (s.close_seen && !s.has_output()) return shell_over(s);
        return true;
    }

    void session_ended(SessionCore&) override {
        auto& s = *state_;
        while (s.has_output()) s.deliver_one();  // what arrived before the end
        s.finish(false);
    }

    Clock::time_point wake_at() const override {
        auto& s = *state_;
        if (!s.has_output()) return s.held_in_library ? Clock::now() : Clock::time_point::max();
        if (s.waiting) return s.wait_until;
        return Clock::now();
    }

private:
    // The shell has ended while the session lives: the sink decides whether the connection
    // goes on without it (the job then only waits for the session's end).
    static bool shell_over(ShellState& s) {
        if (s.sink->shell_ended(s.typed, s.refused)) {
            s.leave_shell();
            return true;
        }
        s.finish(true);
        return false;
    }

    std::shared_ptr<ShellState> state_;
};

}  // namespace

namespace {

// Why keystrokes or a size change cannot go to the shell now; nothing when they can. A
// shell the server refused or ended leaves the connection up, but its channel takes nothing.
std::optional<std::string> no_shell_for_input(const ShellState& state) {
    if (state.finished) return texts::kConnectionGone();
    if (state.refused || state.no_shell) return texts::kNoShellRunning();
    if (!state.channel) return texts::kConnectionGone();
    return std::nullopt;
}

// A request the server answered with a refusal (the session itself is fine).
bool refused(ssh_session session) {
    return ssh_get_error_code(session) == SSH_REQUEST_DENIED && ssh_is_connected(session);
}

}  // namespace

ErrorOr<std::shared_ptr<Shell>> Shell::open(SessionCore& core, std::uint32_t cols, std::uint32_t rows) {
    ssh_session session = core.raw();
    auto state = std::make_shared<ShellState>();
    state->channel = ssh_channel_new(session);
    if (!state->channel) return fail(ssh_get_error(session));
    auto failed = [&](std::string why) {
        state->release();
        return fail(std::move(why));
    };
    if (ssh_channel_open_session(state->channel) != SSH_OK) return failed(channel_open_error(session));
    // The pseudo-terminal and the shell are requests a server may refuse (a file-transfer
    // account refuses both): a refusal is not a failure of the connect. The session goes
    // on and its file manager works. A refused shell's channel is closed at once: some
    // servers keep it open and end the whole session over the first byte sent on it.
    bool pty_refused = false;
    if (ssh_channel_request_pty_size(state->channel, "xterm-256color", static_cast<int>(cols),
                                     static_cast<int>(rows)) != SSH_OK) {
        if (!refused(session)) return failed(ssh_get_error(session));
        pty_refused = true;
    }
    if (ssh_channel_is_closed(state->channel)) {
        state->refused = pty_refused;
    } else if (ssh_channel_request_shell(state->channel) != SSH_OK) {
        if (!refused(session)) return failed(ssh_get_error(session));
        state->refused = true;
    }
    if (state->refused) {
        if (!ssh_channel_is_closed(state->channel)) ssh_channel_close(state->channel);
        state->release();
        return std::make_shared<Shell>(state);
    }
    state->install_callbacks();
    // What libssh already took in while the session was blocking reached no callback.
    state->close_seen = ssh_channel_is_closed(state->channel);
    state->eof_seen = ssh_channel_is_eof(state->channel);
    state->held_in_library = !state->close_seen && !state->eof_seen;
    return std::make_shared<Shell>(state);
}

void Shell::start(std::shared_ptr<OutputFlow> flow, std::unique_ptr<ShellSink> sink) {
    // An acknowledgement wakes the owner at once, so a waiting pump goes on without delay.
    flow->set_on_signal([weak = std::weak_ptr<Session>(session_)] {
        if (auto session = weak.lock()) session->post([](SessionCore&) {});
    });
    auto held = std::make_shared<std::unique_ptr<ShellSink>>(std::move(sink));
    session_->post([state = state_, flow = std::move(flow), held](SessionCore& core) {
        state->flow = flow;
        state->sink = std::move(*held);
        state->started = true;
        core.add_job(std::make_unique<ShellJob>(state));
    });
}

void Shell::write(std::string data, std::function<void(ErrorOr<void>)> done) {
    auto guard = std::make_shared<std::function<void(ErrorOr<void>)>>(std::move(done));
    session_->post([state = state_, data = std::move(data), guard](SessionCore& core) mutable {
        auto done = std::move(*guard);
        if (auto why = no_shell_for_input(*state)) {
            if (done) done(fail(std::move(*why)));
            return;
        }
        if (data.empty()) {
            if (done) done({});
            return;
        }
        state->writes.push_back({std::move(data), 0, std::move(done)});
        state->drive_writes(core.raw());
    });
}

void Shell::resize(std::uint32_t cols, std::uint32_t rows, std::function<void(ErrorOr<void>)> done) {
    session_->post([state = state_, cols, rows, done = std::move(done)](SessionCore& core) {
        if (auto why = no_shell_for_input(*state)) {
            if (done) done(fail(std::move(*why)));
            return;
        }
        int rc = ssh_channel_change_pty_size(state->channel, static_cast<int>(cols), static_cast<int>(rows));
        if (!done) return;
        if (rc == SSH_ERROR) {
            done(fail(ssh_get_error(core.raw())));
        } else {
            done({});
        }
    });
}

}  // namespace velmora::ssh
