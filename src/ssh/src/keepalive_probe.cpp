// How the answer to "keepalive@openssh.com" is seen with libssh 0.10.
//
// libssh sends the request (ssh_send_keepalive) but throws its own result away; what it
// keeps is the session's one slot for the answer of the outstanding global request. That
// slot is NONE, PENDING (a request waits for its answer), or ACCEPTED/DENIED (the answer
// arrived while libssh handled packets). Every call of libssh's global-request routine
// leaves it NONE or PENDING: from NONE it sends and marks PENDING, in every other state it
// sends nothing and only collects, giving back (and clearing) an answer that is there.
// ssh_channel_cancel_forward enters that routine through the collecting path whenever the
// slot is not NONE, so while our request is known to be outstanding it reads the answer
// and never sends a cancel of its own (some servers end the session over a cancel for a
// listener that does not exist).
//
// So the probe must know that its request is outstanding before it collects. After
// sending, ssh_send_keepalive polls the socket once; had that poll read the answer, the
// slot would be NONE again. The answer can only come after every byte that was already
// waiting in the socket when the request went out, so when the poll read no more than
// that (FIONREAD just before the send), the answer is still to come and the slot is
// PENDING. In the rare other case (the server sent something in the very moment of the
// send), ssh_send_keepalive is called again, which is harmless in either state (it sends a
// fresh request, or only collects), until one call reads nothing at all: after such a
// call the slot is PENDING for certain.
#include "keepalive_probe.h"

#include <sys/ioctl.h>

#include <cstdint>
#include <string_view>

#include <libssh/server.h>  // ssh_send_keepalive, which libssh exports for either side

namespace velmora::ssh {

namespace {

constexpr const char* kNoListener = "probe.velmora.invalid";
// Extra calls in one step while the outcome stays unsure; the next step goes on.
constexpr int kUnsureCalls = 4;

// The probe of this owner thread that watches libssh's log (one global request at a time).
thread_local KeepaliveProbe* watching_probe = nullptr;

// libssh reports a received SSH_MSG_UNIMPLEMENTED only in its log, from this function.
void on_library_log(int, const char* function, const char* text, void*) {
    if (!watching_probe || !function || !text) return;
    if (std::string_view(function) == "ssh_packet_unimplemented" &&
        std::string_view(text).find("Received SSH_MSG_UNIMPLEMENTED") != std::string_view::npos)
        watching_probe->note_unimplemented();
}

int waiting_bytes(ssh_session session) {
    int n = 0;
    if (::ioctl(ssh_get_fd(session), FIONREAD, &n) != 0) return 0;
    return n;
}

}  // namespace

KeepaliveProbe::~KeepaliveProbe() {
    unwatch_log();
    if (channel_) ssh_channel_free(channel_);
}

// libssh's log level and callback are per thread, and each session has a thread of its own,
// so what the callback sees here belongs to this session.
void KeepaliveProbe::watch_log() {
    if (watching_probe) return;
    saved_level_ = ssh_get_log_level();
    saved_callback_ = ssh_get_log_callback();
    saved_userdata_ = ssh_get_log_userdata();
    watching_probe = this;
    ssh_set_log_callback(&on_library_log);
    if (saved_level_ < SSH_LOG_WARNING) ssh_set_log_level(SSH_LOG_WARNING);
}

void KeepaliveProbe::unwatch_log() {
    if (watching_probe != this) return;
    watching_probe = nullptr;
    ssh_set_log_level(saved_level_);
    ssh_set_log_callback(saved_callback_);
    ssh_set_log_userdata(saved_userdata_);
}

// A session channel opened and closed again: the server answers the open with a
// confirmation or a refusal, either of which is an answer.
int KeepaliveProbe::by_channel(ssh_session session) {
    if (!channel_) channel_ = ssh_channel_new(session);
    if (!channel_) return SSH_ERROR;
    const int rc = ssh_channel_open_session(channel_);
    if (rc == SSH_AGAIN) return SSH_AGAIN;
    if (session_failed(session)) return SSH_ERROR;
    if (rc == SSH_OK) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
    channel_ = nullptr;
    return SSH_OK;
}

bool KeepaliveProbe::session_failed(ssh_session session) const {
    if (!ssh_is_connected(session)) return true;
    return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

int KeepaliveProbe::attempt(ssh_session session) {
    if (session_failed(session)) return SSH_ERROR;
    if (unimplemented_ && *unimplemented_ && watching_probe != this) return by_channel(session);
    // The answer may arrive inside any libssh call of the step, whatever that call returns.
    const int rc = step(session);
    if (!unimplemented_seen_ || session_failed(session)) return rc;
    unwatch_log();
    if (unimplemented_) *unimplemented_ = true;
    return SSH_OK;
}

int KeepaliveProbe::step(ssh_session session) {
    switch (phase_) {
        case Phase::send: {
            watch_log();
            const auto waiting = static_cast<std::uint64_t>(waiting_bytes(session));
            const auto before = counter_->in_bytes;
            ssh_send_keepalive(session);
            if (session_failed(session)) return SSH_ERROR;
            phase_ = counter_->in_bytes - before <= waiting ? Phase::wait : Phase::unsure;
            return SSH_AGAIN;
        }
        case Phase::unsure: {
            // Since the last step an answer may have landed in the slot; this call leaves
            // it NONE or PENDING, and a following call that reads nothing makes it PENDING.
            ssh_send_keepalive(session);
            for (int i = 0; i < kUnsureCalls && !session_failed(session); ++i) {
                const auto before = counter_->in_bytes;
                ssh_send_keepalive(session);
                if (counter_->in_bytes == before) {
                    phase_ = Phase::wait;
                    break;
                }
            }
            if (session_failed(session)) return SSH_ERROR;
            return SSH_AGAIN;
        }
        case Phase::wait: return ssh_channel_cancel_forward(session, kNoListener, 0);
    }
    return SSH_ERROR;
}

bool KeepaliveProbe::answered(ssh_session session, int rc) const {
    if (rc == SSH_OK) return true;
    return rc == SSH_ERROR && ssh_get_error_code(session) == SSH_REQUEST_DENIED && ssh_is_connected(session);
}

}  // namespace velmora::ssh
