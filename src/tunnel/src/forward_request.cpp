// Global forward requests. libssh reads the port of a "tcpip-forward" success from its
// input buffer when the waiting call next runs; by then a later packet of the same read
// may have replaced that buffer, and the number read would belong to another packet.
// libssh offers no hook at the moment a reply is handled, but its trace logging (per
// thread) reports it. So while a request for port 0 is pending, the owner thread follows
// that trace and takes the port as soon as the success has been handled and before the
// next packet is decoded: at the report of the bytes left after it in the same read, or at
// the next read from the socket. Nothing of the trace is kept or shown.
#include "forward_request.h"

#include <libssh/callbacks.h>

#include <memory>
#include <string_view>
#include <utility>

namespace velmora::tunnel {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

struct PortCapture {
    ssh_session session = nullptr;
    bool success_seen = false;  // the success is the packet last handled
    bool taken = false;
    int rc = SSH_ERROR;
    int port = 0;
    int saved_level = 0;
    ssh_logging_callback saved_callback = nullptr;
    void* saved_userdata = nullptr;

    // Runs inside libssh's packet handling. The request is settled at this point, so the
    // call below only reads the answer from the buffer and does no I/O of its own.
    void take() {
        taken = true;  // libssh logs from inside the call below
        port = 0;
        rc = ssh_channel_listen_forward(session, kLoopback, 0, &port);
        if (rc == SSH_AGAIN) taken = false;  // not settled after all: the waiting call reads it
    }
};

thread_local PortCapture* active_capture = nullptr;

void on_library_log(int, const char* function, const char* text, void*) {
    auto* capture = active_capture;
    if (!capture || capture->taken || !function) return;
    std::string_view fn(function);
    if (fn == "ssh_request_success") {
        capture->success_seen = true;
        return;
    }
    if (!capture->success_seen) return;
    std::string_view line(text ? text : "");
    if (fn == "ssh_socket_unbuffered_read" ||
        (fn == "ssh_packet_socket_callback" && line.find("bytes left in socket buffer") != std::string_view::npos))
        capture->take();
}

void begin_capture(PortCapture& capture, ssh_session session) {
    capture.session = session;
    capture.saved_level = ssh_get_log_level();
    capture.saved_callback = ssh_get_log_callback();
    capture.saved_userdata = ssh_get_log_userdata();
    active_capture = &capture;
    ssh_set_log_callback(&on_library_log);
    ssh_set_log_level(SSH_LOG_TRACE);
}

void end_capture(PortCapture& capture) {
    if (active_capture != &capture) return;
    active_capture = nullptr;
    ssh_set_log_level(capture.saved_level);
    ssh_set_log_callback(capture.saved_callback);
    ssh_set_log_userdata(capture.saved_userdata);
}

// One request's state on the owner thread.
struct Pending {
    std::uint16_t port = 0;
    bool started = false;
    bool answered = false;
    bool timed_out = false;
    PortCapture capture;
    std::function<void(ForwardAnswer)> done;
    ~Pending() { end_capture(capture); }

    int attempt(ssh_session session) {
        if (port != 0) return ssh_channel_listen_forward(session, kLoopback, port, nullptr);
        if (!started) {
            started = true;
            begin_capture(capture, session);
        }
        if (!capture.taken) {
            // A pending call reads from the socket, so the answer may be handled, and taken
            // by the trace, inside this very call; its own result is void then (it finds the
            // request already settled), and the taken one stands.
            int bound = 0;
            int rc = ssh_channel_listen_forward(session, kLoopback, 0, &bound);
            if (!capture.taken && rc != SSH_AGAIN) {
                capture.taken = true;
                capture.rc = rc;
                capture.port = bound;
            }
        }
        return capture.taken ? capture.rc : SSH_AGAIN;
    }
};

// Ends a wait at its deadline.
class LimitJob final : public ssh::SessionJob {
public:
    LimitJob(ssh::Clock::time_point deadline, std::function<bool()> settled, std::function<void()> expire)
        : deadline_(deadline), settled_(std::move(settled)), expire_(std::move(expire)) {}
    bool step(ssh::SessionCore&) override {
        if (settled_()) return false;
        if (ssh::Clock::now() < deadline_) return true;
        expire_();
        return false;
    }
    void session_ended(ssh::SessionCore&) override {}
    ssh::Clock::time_point wake_at() const override { return deadline_; }

private:
    ssh::Clock::time_point deadline_;
    std::function<bool()> settled_;
    std::function<void()> expire_;
};

}  // namespace

void request_forward(ssh::SessionCore& core, std::uint16_t port, ssh::Clock::duration limit,
                     std::function<void(ForwardAnswer)> done) {
    auto pending = std::make_shared<Pending>();
    pending->port = port;
    pending->done = std::move(done);
    auto* owner = &core;
    core.global_request(
        [pending](ssh_session s) { return pending->attempt(s); },
        [pending, owner](int rc) {
            end_capture(pending->capture);
            ssh_session s = owner->raw();
            ForwardAnswer answer;
            if (rc == SSH_OK) {
                answer.kind = ForwardAnswer::Kind::accepted;
                answer.port = pending->port != 0 ? 0 : static_cast<std::uint32_t>(pending->capture.port);
            } else if (ssh_get_error_code(s) == SSH_REQUEST_DENIED && !owner->ended()) {
                answer.kind = ForwardAnswer::Kind::rejected;
            }
            if (pending->timed_out) {
                // The caller was told that the server did not answer: a listener the
                // server opened after all is withdrawn, never left running.
                std::uint32_t opened = pending->port != 0 ? pending->port : answer.port;
                if (answer.kind == ForwardAnswer::Kind::accepted && opened != 0 && !owner->ended())
                    cancel_forward(*owner, static_cast<std::uint16_t>(opened), std::chrono::seconds(10), [] {});
                return;
            }
            pending->answered = true;
            if (auto d = std::exchange(pending->done, nullptr)) d(answer);
        });
    if (pending->answered) return;  // answered at once (session already ended)
    core.add_job(std::make_unique<LimitJob>(
        ssh::Clock::now() + limit, [pending] { return pending->answered; },
        [pending] {
            pending->timed_out = true;
            if (auto d = std::exchange(pending->done, nullptr)) d(ForwardAnswer{ForwardAnswer::Kind::timed_out, 0});
        }));
}

void cancel_forward(ssh::SessionCore& core, std::uint16_t port, ssh::Clock::duration limit,
                    std::function<void()> done) {
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    core.global_request([port](ssh_session s) { return ssh_channel_cancel_forward(s, kLoopback, port); },
                        [finished](int) {
                            if (auto d = std::exchange(*finished, nullptr)) d();
                        });
    if (!*finished) return;
    core.add_job(std::make_unique<LimitJob>(
        ssh::Clock::now() + limit, [finished] { return !*finished; },
        [finished] {
            if (auto d = std::exchange(*finished, nullptr)) d();
        }));
}

}  // namespace velmora::tunnel
