#pragma once
// The liveness probe of a session: a "keepalive@openssh.com" global request with
// want-reply, and the server's answer to it. RFC 4254 (section 4) obliges a server to
// answer a global request that asks for a reply, with success or failure; neither is an
// error, so every conforming server answers it and none ends the session over it.
#include <libssh/libssh.h>

namespace velmora::ssh {

class KeepaliveProbe {
public:
    // `socket_counter` is the session's socket counter (ssh_set_counters); the probe reads
    // its in_bytes around its own libssh calls.
    explicit KeepaliveProbe(const ssh_counter_struct* socket_counter) : counter_(socket_counter) {}

    // One step of the probe in non-blocking mode, as a global-request attempt: SSH_AGAIN
    // while no answer has come, SSH_OK for success, SSH_ERROR with SSH_REQUEST_DENIED for a
    // refusal, another SSH_ERROR when the session failed. Only one global request may be
    // under way at a time (libssh has one slot for its answer).
    int attempt(ssh_session session);

    // True when `rc` of a finished probe is an answer of the server.
    static bool answered(ssh_session session, int rc);

private:
    enum class Phase { send, unsure, wait };
    bool session_failed(ssh_session session) const;
    const ssh_counter_struct* counter_;
    Phase phase_ = Phase::send;
};

}  // namespace velmora::ssh
