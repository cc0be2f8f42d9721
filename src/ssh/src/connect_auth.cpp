/*
 * Logs a session in with the given key or, without one, with a password, and turns failures into a
 * ConnectError. With a key there is a single publickey attempt and no fallback to a password.
 * Without one the method none goes first: it may log in at once, and otherwise its refusal brings
 * the server's list of methods, which decides whether a password is tried.
 */
#include "connect_auth.h"
#include <velmora/base/texts.h>

namespace velmora::ssh {

namespace {

// An error in the last 250 ms before the deadline counts as a timeout too: with 200 ms left it
// does, with 300 ms left it is reported with libssh's own text. Callers therefore have to ask this
// before they test for SSH_AUTH_ERROR.
bool timed_out(int rc, std::chrono::steady_clock::time_point deadline) {
    return rc == SSH_AUTH_AGAIN ||
           (rc == SSH_AUTH_ERROR && std::chrono::steady_clock::now() + std::chrono::milliseconds(250) >= deadline);
}

ConnectError auth_error(ssh_session session) {
    return ConnectError::other(texts::kLoginFailedBecause(ssh_get_error(session)));
}

}  // namespace

std::string method_names(int methods) {
    // In the order OpenSSH offers them.
    static constexpr std::pair<int, const char*> kNames[] = {
        {SSH_AUTH_METHOD_NONE, "none"},
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
    };
    std::string out;
    for (auto [bit, name] : kNames) {
        if (!(methods & bit)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out.empty() ? texts::kNoMethods() : out;
}

StageDone authenticate(ssh_session session, const Host& host, ssh_key key, const std::optional<std::string>& secret,
                       std::chrono::steady_clock::time_point deadline) {
    const std::string timeout = texts::kTimedOut(host.address);
    if (key) {
        // libssh signs an RSA key with the best hash the server announces in its
        // server-sig-algs extension (SHA-512, then SHA-256), else with plain ssh-rsa.
        int rc = ssh_userauth_publickey(session, nullptr, key);
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (timed_out(rc, deadline)) return std::unexpected(ConnectError::other(timeout));
        if (rc == SSH_AUTH_ERROR) return std::unexpected(auth_error(session));
        return std::unexpected(ConnectError::other(texts::kKeyRefused(host.user)));
    }
    int rc = ssh_userauth_none(session, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (timed_out(rc, deadline)) return std::unexpected(ConnectError::other(timeout));
    if (rc == SSH_AUTH_ERROR) return std::unexpected(auth_error(session));
    // The list comes from the server's refusal of an authentication request, so this has to follow
    // ssh_userauth_none.
    const int methods = ssh_userauth_list(session, nullptr);
    if (!(methods & SSH_AUTH_METHOD_PASSWORD))
        return std::unexpected(ConnectError::other(texts::kNoPasswordLogin(method_names(methods))));
    if (!secret) {
        ConnectError e;
        e.kind = ConnectError::Kind::need_password;
        return std::unexpected(e);
    }
    rc = ssh_userauth_password(session, nullptr, secret->c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (timed_out(rc, deadline)) return std::unexpected(ConnectError::other(timeout));
    if (rc == SSH_AUTH_ERROR) return std::unexpected(auth_error(session));
    // The same kind as for a missing password, but with wrong set, so the caller can tell a
    // refused password from one not given yet.
    ConnectError e;
    e.kind = ConnectError::Kind::need_password;
    e.wrong = true;
    return std::unexpected(e);
}

}  // namespace velmora::ssh
