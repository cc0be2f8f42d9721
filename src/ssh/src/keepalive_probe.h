#pragma once
// The liveness probe of a session: a "keepalive@openssh.com" global request with
// want-reply, and the server's answer to it. RFC 4254 (section 4) obliges a server to
// answer a global request that asks for a reply, with success or failure; neither is an
// error, so every conforming server answers it and none ends the session over it. A server
// that does not know the request answers it with SSH_MSG_UNIMPLEMENTED (RFC 4253, section
// 11.4), which is an answer too (tinysshd does so). libssh has no callback for that message
// and keeps its one global-request slot waiting for a reply that never comes, so from then
// on the probe of that session asks by opening a session channel instead: the server
// answers that with a confirmation or a refusal.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>

namespace velmora::ssh {

class KeepaliveProbe {
public:
    // `socket_counter` is the session's socket counter (ssh_set_counters); the probe reads
    // its in_bytes around its own libssh calls.
    // `unimplemented` is the session's note that its server answered the request with
    // SSH_MSG_UNIMPLEMENTED; the probe sets it and reads it.
    KeepaliveProbe(const ssh_counter_struct* socket_counter, std::shared_ptr<bool> unimplemented)
        : counter_(socket_counter), unimplemented_(std::move(unimplemented)) {}
    ~KeepaliveProbe();
    KeepaliveProbe(const KeepaliveProbe&) = delete;
    KeepaliveProbe& operator=(const KeepaliveProbe&) = delete;

    // One step of the probe in non-blocking mode, as a global-request attempt: SSH_AGAIN
    // while no answer has come, SSH_OK for success, SSH_ERROR with SSH_REQUEST_DENIED for a
    // refusal, another SSH_ERROR when the session failed. Only one global request may be
    // under way at a time (libssh has one slot for its answer).
    int attempt(ssh_session session);

    // True when `rc` of a finished probe is an answer of the server.
    bool answered(ssh_session session, int rc) const;

    // Set from libssh's log of the owner thread while the request is outstanding.
    void note_unimplemented() { unimplemented_seen_ = true; }

private:
    enum class Phase { send, unsure, wait };
    bool session_failed(ssh_session session) const;
    int step(ssh_session session);
    int by_channel(ssh_session session);
    void watch_log();
    void unwatch_log();
    const ssh_counter_struct* counter_;
    std::shared_ptr<bool> unimplemented_;
    Phase phase_ = Phase::send;
    bool unimplemented_seen_ = false;
    ssh_channel channel_ = nullptr;
    // libssh's log settings of this thread while the probe watches them.
    int saved_level_ = 0;
    ssh_logging_callback saved_callback_ = nullptr;
    void* saved_userdata_ = nullptr;
};

}  // namespace velmora::ssh
