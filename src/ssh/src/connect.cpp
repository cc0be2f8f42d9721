// The road of one connect call: preparation without network (secret, address, key file,
// host-key preference), TCP connection and handshake, the server-key check before any
// authentication, authentication, the shell, and registration.
#include <velmora/ssh/connect.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <velmora/base/deadline.h>
#include <velmora/base/fd.h>
#include <velmora/keys/known_hosts.h>
#include <velmora/keys/private_key.h>
#include <velmora/keys/ssh_dir.h>
#include <velmora/platform/os_error.h>
#include <velmora/secrets/secrets.h>
#include "output_flow.h"
#include <velmora/ssh/session.h>
#include "shell.h"

#include "connect_auth.h"
#include "pump_sink.h"
#include <velmora/ssh/tcp_connect.h>
#include "velmora/base/utf8.h"
#include <velmora/base/texts.h>

namespace velmora::ssh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 7> kDefaultHostKeys = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256",
    "ssh-rsa"};

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string timeout_text(const std::string& address) { return texts::kTimedOut(address); }

// A keyring's own text (which may span lines) for the one line of a notice.
std::string one_line(std::string text) {
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// The notice when "remember" was ticked and the keyring did not store the secret; `cause`
// is the keyring's own text.
std::string not_stored_text(const Error& cause) { return texts::kNotInKeyring(one_line(cause.message)); }

// The host's private key file, decoded with the secret when one is at hand. An encrypted
// key without a secret, or with one that does not open it, becomes the page's passphrase
// prompt; every other failure is a text that names the file.
std::expected<keys::SshKey, ConnectError> read_key(const std::string& key_path,
                                                   const std::optional<std::string>& secret) {
    auto path = keys::expand_home(key_path);
    if (path.extension() == ".pub") return std::unexpected(ConnectError::other(texts::kPublicKeyChosen(key_path)));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int code = errno;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec)
            return std::unexpected(ConnectError::other(texts::kKeyFileMissing(key_path)));
        return std::unexpected(ConnectError::other(texts::kKeyFileUnreadable(key_path, platform::os_error_text(code))));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(
            ConnectError::other(texts::kKeyFileUnreadable(key_path, platform::os_error_text(errno))));
    if (!utf8::valid(text))
        return std::unexpected(
            ConnectError::other(texts::kKeyFileUnreadable(key_path, "stream did not contain valid UTF-8")));
    auto decoded = keys::decode_private_key(text, secret);
    if (decoded) return std::move(decoded->key);
    ConnectError e;
    if (decoded.error().kind == keys::DecodeError::Kind::encrypted) {
        e.kind = ConnectError::Kind::need_passphrase;
        e.wrong = false;
    } else if (secret) {
        e.kind = ConnectError::Kind::need_passphrase;
        e.wrong = true;
    } else {
        e = ConnectError::other(texts::kNotAPrivateKey(key_path, decoded.error().message));
    }
    return std::unexpected(std::move(e));
}

ConnectError refusal_error(const keys::HostKeyRefusal& refusal) {
    ConnectError e;
    switch (refusal.kind) {
        case keys::HostKeyRefusal::Kind::unknown_host:
            e.kind = ConnectError::Kind::unknown_host;
            e.fingerprint = refusal.fingerprint;
            break;
        case keys::HostKeyRefusal::Kind::host_changed:
            e.kind = ConnectError::Kind::host_changed;
            e.fingerprint = refusal.fingerprint;
            e.old = refusal.old;
            break;
        case keys::HostKeyRefusal::Kind::other: e = ConnectError::other(refusal.message); break;
    }
    return e;
}

void set_timeout(ssh_session s, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 1000) left = std::chrono::microseconds(1000);
    long seconds = static_cast<long>(left.count() / 1'000'000);
    long usec = static_cast<long>(left.count() % 1'000'000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// True when a failed wait ended because its deadline passed (allowing libssh's rounding).
bool deadline_passed(Clock::time_point deadline) { return Clock::now() + std::chrono::milliseconds(250) >= deadline; }

}  // namespace

nlohmann::json ConnectError::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    switch (kind) {
        case Kind::unknown_host:
            j["kind"] = "unknown_host";
            j["fingerprint"] = fingerprint;
            break;
        case Kind::host_changed:
            j["kind"] = "host_changed";
            j["fingerprint"] = fingerprint;
            j["old"] = old;
            break;
        case Kind::need_passphrase:
            j["kind"] = "need_passphrase";
            j["wrong"] = wrong;
            break;
        case Kind::need_password:
            j["kind"] = "need_password";
            j["wrong"] = wrong;
            break;
        case Kind::other:
            j["kind"] = "other";
            j["message"] = message;
            break;
    }
    return j;
}

std::string ConnectError::log_kind() const {
    switch (kind) {
        case Kind::unknown_host: return "unknown_host";
        case Kind::host_changed: return "host_changed";
        case Kind::need_passphrase: return wrong ? "wrong_passphrase" : "need_passphrase";
        case Kind::need_password: return wrong ? "wrong_password" : "need_password";
        case Kind::other: return "error";
    }
    return "error";
}

std::string host_key_preference(const std::vector<std::string>& recorded) {
    // A key recorded as "ssh-rsa" is presented under any of the three RSA signature
    // algorithms; the server picks from those it still offers (OpenSSH dropped the SHA-1
    // one), so all three move forward, or the server would present another key type.
    auto is_recorded = [&](std::string_view algorithm) {
        for (auto& type : recorded) {
            if (type == algorithm) return true;
            if (type == "ssh-rsa" && (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256")) return true;
        }
        return false;
    };
    std::string first, second;
    for (const char* algorithm : kDefaultHostKeys) {
        auto& list = is_recorded(algorithm) ? first : second;
        if (!list.empty()) list += ',';
        list += algorithm;
    }
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + "," + second;
}

std::optional<std::string> check_address(const std::string& address) {
    auto bad = [](char32_t c) { return utf8::is_space(c) || c == ',' || c <= 0x1F || (c >= 0x7F && c <= 0x9F); };
    // A JSON-decoded text, so always valid UTF-8.
    std::string_view s = address;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = utf8::decode(s, i);
        if (bad(d.code_point)) return texts::kBadServerAddress(address);
        i += d.length;
    }
    return std::nullopt;
}

namespace {

// What the owner's blocking stages need, owned by the stages themselves: an abandoned
// stage (its await timed out) may still run, after the coroutine has moved on.
struct Prepared {
    Host host;
    std::filesystem::path known_hosts;
    std::string hostkeys;
    std::optional<std::string> trust;
    std::optional<std::string> secret;
    keys::SshKey key;
    Fd fd;                 // the TCP socket until the handshake stage adopts it
    std::string host_key;  // the accepted server key's fingerprint, set by the handshake stage
};

// What the connect needs before it touches the network: the secret from the credential
// store, the address check, the key file and the host-key order from known_hosts. It
// reads files and the keyring, so it runs on the blocking pool.
struct Preparation {
    std::optional<std::string> secret;
    std::optional<std::string> unread;  // why the credential store could not be read
    std::optional<ConnectError> error;
    keys::SshKey key;
    std::string hostkeys;
};

Preparation prepare(const SshContext& ctx, const ConnectRequest& req, const std::string& account,
                    const std::filesystem::path& known_hosts) {
    Preparation p;
    p.secret = req.secret;
    if (!p.secret && ctx.secrets) {
        auto found = ctx.secrets->find(account);
        p.secret = std::move(found.secret);
        p.unread = std::move(found.unread);
    }
    // The address is checked before the key file is read and before any network traffic:
    // one with blanks, commas or control characters never reaches the resolver.
    if (auto bad = check_address(req.host.address)) {
        p.error = ConnectError::other(*bad);
        return p;
    }
    if (!req.host.key_path.empty()) {
        auto read = read_key(req.host.key_path, p.secret);
        if (!read) {
            p.error = read.error();
            return p;
        }
        p.key = std::move(*read);
    }
    std::vector<std::string> recorded;
    if (auto known = keys::known_host_keys(known_hosts, req.host.address, req.host.port))
        for (auto& k : *known) recorded.push_back(k.type);
    p.hostkeys = host_key_preference(recorded);
    return p;
}

ConnectError tcp_failure(const TcpError& error, const Host& host) {
    const auto& a = host.address;
    switch (error.kind) {
        case TcpError::Kind::unreachable: return ConnectError::other(texts::kUnreachable(a));
        case TcpError::Kind::refused: return ConnectError::other(texts::kPortRefused(a, host.port));
        case TcpError::Kind::timed_out: return ConnectError::other(timeout_text(a));
        case TcpError::Kind::unresolvable: return ConnectError::other(texts::kNameNotResolved(a));
        case TcpError::Kind::other: return ConnectError::other(texts::kConnectFailedBecause(a, error.text));
    }
    return ConnectError::other(texts::kConnectFailedTo(a));
}

// Handshake stage on the owner: adopts the socket, runs the SSH handshake and checks the
// server key before any authentication.
StageDone handshake(SessionCore& core, Prepared& p, Clock::time_point deadline) {
    const auto& host = p.host;
    ssh_session s = core.raw();
    int off = 0;
    core.adopt_socket(p.fd.release());
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(s, SSH_OPTIONS_USER, host.user.c_str());
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, p.hostkeys.c_str());
    ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                    "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    set_timeout(s, deadline);
    if (::ssh_connect(s) != SSH_OK) {
        if (deadline_passed(deadline)) return std::unexpected(ConnectError::other(timeout_text(host.address)));
        return std::unexpected(ConnectError::other(texts::kConnectFailedBecause(host.address, ssh_get_error(s))));
    }
    ssh_key offered = nullptr;
    if (ssh_get_server_publickey(s, &offered) != SSH_OK)
        return std::unexpected(ConnectError::other(texts::kConnectFailedBecause(host.address, ssh_get_error(s))));
    keys::SshKey offered_key(offered);
    auto verdict = keys::check_server_key(p.known_hosts, host.address, host.port, p.trust, offered_key.get());
    if (!verdict) return std::unexpected(refusal_error(verdict.error()));
    // The check above computed it already, so this cannot fail for an accepted key.
    auto fingerprint = keys::fingerprint_text(offered_key.get());
    if (!fingerprint) return std::unexpected(ConnectError::other(fingerprint.error().message));
    p.host_key = std::move(*fingerprint);
    return {};
}

// The text of a stage whose await did not get the stage's own answer.
ConnectError stage_failure(CallFailure failure, const std::string& address, const std::string& ended_text) {
    if (failure == CallFailure::timed_out) return ConnectError::other(timeout_text(address));
    return ConnectError::other(ended_text);
}

}  // namespace

namespace {

// What the road of one connect shares between its stages.
struct Road {
    Runtime& runtime;
    SshContext ctx;
    ConnectRequest req;
    ConnectLimits limits;
    std::string account;
    std::string ref;
    Clock::time_point started;
    std::filesystem::path known_hosts;
    bool secret_from_call = false;
    bool secret_remembered = false;  // from memory or the credential store

    void log(std::string_view ev, std::optional<std::uint32_t> conn, nlohmann::json data) const {
        if (ctx.log) log::write_log_line(*ctx.log, "ssh", ev, req.tab_key, conn, std::move(data));
    }
};

using Connected = std::expected<std::uint32_t, ConnectError>;

// The connect from its preparation to the registered connection. Failures are returned as
// they are; `ssh_connect` handles them all in one place (a stale secret forgotten, the
// log record). (In these coroutines every awaited call is built into a named local first:
// see velmora/base/deadline.h.)
asio::awaitable<Connected> connect_road(Road& road) {
    const Host& host = road.req.host;
    auto& ctx = road.ctx;
    auto& req = road.req;

    // The preparation without network, on the blocking pool.
    auto prepare_work = [&road] { return prepare(road.ctx, road.req, road.account, road.known_hosts); };
    auto preparing = on_pool(road.runtime.blocking(), std::move(prepare_work));
    auto preparation = co_await std::move(preparing);
    if (!preparation) co_return std::unexpected(ConnectError::other(texts::kConnectFailedTo(host.address)));
    road.secret_remembered = !road.secret_from_call && preparation->secret.has_value();
    // A keyring that did not answer costs its bound once and is said once; the connect goes
    // on as if nothing were stored (the page asks for what is needed).
    if (preparation->unread && req.on_data)
        req.on_data->send(
            {{"notice", texts::kKeyringUnread(one_line(*preparation->unread))}, {"kind", "keyring_unread"}});
    if (preparation->error) co_return std::unexpected(*preparation->error);
    auto prepared = std::make_shared<Prepared>();
    prepared->host = host;
    prepared->known_hosts = road.known_hosts;
    prepared->hostkeys = preparation->hostkeys;
    prepared->trust = req.trust;
    prepared->secret = preparation->secret;
    prepared->key = std::move(preparation->key);

    // What the connection shares with its session: the close reason, which the session
    // writes when it ends and the shell pump reads to tell the page why.
    auto close_reason = std::make_shared<CloseReason>();

    // Name resolution, TCP connection and SSH handshake share one limit, counted from here;
    // the handshake stage checks the server key before anything authenticates.
    const auto handshake_deadline = Clock::now() + road.limits.handshake;
    auto connecting = tcp_connect_async(host.address, host.port, handshake_deadline);
    auto fd = co_await std::move(connecting);
    if (!fd) co_return std::unexpected(tcp_failure(fd.error(), host));
    prepared->fd = std::move(*fd);

    auto session = Session::create(close_reason);
    session->set_executor(road.runtime.io().get_executor());
    auto shaking = session->call<StageDone>(
        [prepared, handshake_deadline](SessionCore& core) { return handshake(core, *prepared, handshake_deadline); },
        handshake_deadline);
    auto shaken = co_await std::move(shaking);
    if (!shaken)
        co_return std::unexpected(stage_failure(shaken.error(), host.address, texts::kConnectFailedTo(host.address)));
    if (!*shaken) co_return std::unexpected(shaken->error());

    // Authentication, within a limit of its own counted from the end of the handshake.
    const auto auth_deadline = Clock::now() + road.limits.auth;
    auto authenticating = session->call<StageDone>(
        [prepared, auth_deadline](SessionCore& core) -> StageDone {
            set_timeout(core.raw(), auth_deadline);
            return authenticate(core.raw(), prepared->host, prepared->key.get(), prepared->secret, auth_deadline);
        },
        auth_deadline);
    auto auth = co_await std::move(authenticating);
    if (!auth) co_return std::unexpected(stage_failure(auth.error(), host.address, texts::kLoginFailed()));
    if (!*auth) co_return std::unexpected(auth->error());

    // A secret is remembered only once it has led to a login, and before the shell opens:
    // a shell that then fails to open does not make the user type it again.
    if (prepared->secret && ctx.secrets) {
        auto remember_work = [secrets = ctx.secrets, account = road.account, secret = *prepared->secret,
                              persist = req.remember] { return secrets->remember(account, secret, persist); };
        auto remembering = on_pool(road.runtime.blocking(), std::move(remember_work));
        auto remembered = co_await std::move(remembering);
        // "Remember" was ticked and the keyring did not take the secret: the user is told
        // once, on the connection's own channel ahead of the shell's output; the connection
        // goes on with the secret kept in memory for this run.
        if (remembered && !*remembered && req.on_data)
            req.on_data->send({{"notice", not_stored_text(remembered->error())}});
    }

    // Session channel, pseudo-terminal and shell, within the shell's own limit.
    const auto shell_deadline = Clock::now() + road.limits.shell;
    auto opening = session->call<ErrorOr<ShellPtr>>(
        [shell_deadline, address = host.address, cols = req.cols,
         rows = req.rows](SessionCore& core) -> ErrorOr<ShellPtr> {
            set_timeout(core.raw(), shell_deadline);
            auto opened = Shell::open(core, cols, rows);
            if (!opened && deadline_passed(shell_deadline)) return fail(timeout_text(address));
            if (!opened) return fail(texts::kShellNotOpenedBecause(opened.error().message));
            return opened;
        },
        shell_deadline);
    auto shell = co_await std::move(opening);
    if (!shell) co_return std::unexpected(stage_failure(shell.error(), host.address, texts::kShellNotOpened()));
    if (!*shell) co_return std::unexpected(ConnectError::other(shell->error().message));
    ShellPtr opened = std::move(**shell);
    opened->set_session(session);

    // Registration: only a connection whose shell is open gets an id and enters the table;
    // from here on the session's event loop runs and the shell's output flows to the page.
    const std::uint32_t id = ctx.connections->take_id();
    road.log("connect_ok", id,
             {{"host", road.ref}, {"ms", ms_since(road.started)}, {"cols", req.cols}, {"rows", req.rows}});
    auto flow = std::make_shared<OutputFlow>();
    if (req.tab_key && ctx.tab_connections) ctx.tab_connections->set(*req.tab_key, id);
    auto connection = std::make_shared<Connection>();
    connection->id = id;
    connection->session = session;
    connection->shell = opened;
    connection->flow = flow;
    connection->server = ServerIdentity{host.address, host.port, host.user, prepared->host_key};
    ctx.connections->insert(id, connection);
    session->start_loop(road.limits.keepalive);
    opened->start(flow, make_pump_sink(PumpStart{req.on_data, ctx.log, ctx.connections, close_reason, id, req.tab_key,
                                                 road.started}));
    co_return id;
}

}  // namespace

asio::awaitable<std::expected<std::uint32_t, ConnectError>> ssh_connect(Runtime& runtime, SshContext ctx,
                                                                        ConnectRequest req, ConnectLimits limits) {
    // The names the keyring and the log know the host by, the start time the records count
    // from, and the first record.
    Road road{runtime, std::move(ctx), std::move(req), limits, {}, {}, Clock::now(), {}, false, false};
    road.account = secrets::secret_account(road.req.host);
    road.ref = secrets::host_ref(road.req.host);
    road.known_hosts = road.ctx.data_dir / "known_hosts";
    road.secret_from_call = road.req.secret.has_value();
    const auto& host = road.req.host;
    road.log("connect_start", std::nullopt,
             {{"host", road.ref},
              {"port", host.port},
              {"auth", host.key_path.empty() ? "password" : "key"},
              {"cols", road.req.cols},
              {"rows", road.req.rows}});

    auto going = connect_road(road);
    auto result = co_await std::move(going);
    if (result) co_return result;

    // Every failure ends here: a prompt for a remembered secret that no longer fits drops
    // it (the page asks anew; with nothing remembered there is nothing to drop, and no
    // keyring call to wait for); anything else is recorded as "connect_err".
    ConnectError e = std::move(result.error());
    const bool prompt = e.kind == ConnectError::Kind::need_passphrase || e.kind == ConnectError::Kind::need_password;
    if (prompt && !road.secret_from_call) {
        if (road.ctx.secrets && road.secret_remembered) {
            auto forget_work = [secrets = road.ctx.secrets, account = road.account] {
                secrets->forget(account);
                return true;
            };
            auto forgetting = on_pool(runtime.blocking(), std::move(forget_work));
            co_await std::move(forgetting);
        }
        e.wrong = false;
        road.log(
            "auth_prompt", std::nullopt,
            {{"kind", e.kind == ConnectError::Kind::need_passphrase ? "passphrase" : "password"}, {"wrong", false}});
        co_return std::unexpected(std::move(e));
    }
    road.log("connect_err", std::nullopt, {{"host", road.ref}, {"kind", e.log_kind()}, {"ms", ms_since(road.started)}});
    co_return std::unexpected(std::move(e));
}

std::expected<std::uint32_t, ConnectError> connect_and_wait(Runtime& runtime, const SshContext& context,
                                                            ConnectRequest request, const ConnectLimits& limits) {
    std::promise<std::expected<std::uint32_t, ConnectError>> promise;
    auto future = promise.get_future();
    asio::co_spawn(asio::make_strand(runtime.io()), ssh_connect(runtime, context, std::move(request), limits),
                   [&promise](std::exception_ptr error, std::expected<std::uint32_t, ConnectError> result) {
                       if (error) result = std::unexpected(ConnectError::other(texts::kInternalFailure()));
                       promise.set_value(std::move(result));
                   });
    return future.get();
}

}  // namespace velmora::ssh
