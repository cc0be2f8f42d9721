// The road of one connect call: preparation without network (secret, address, key file,
// host-key preference), TCP connection and handshake, the server-key check before any
// authentication, authentication, the shell, and registration.
#include <velmora/ssh/connect.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <velmora/keys/known_hosts.h>
#include <velmora/keys/private_key.h>
#include <velmora/keys/ssh_dir.h>
#include <velmora/platform/os_error.h>
#include <velmora/secrets/secrets.h>
#include <velmora/ssh/forward_routes.h>
#include <velmora/ssh/output_flow.h>
#include <velmora/ssh/session.h>
#include <velmora/ssh/shell.h>
#include <velmora/ssh/tunnel_table.h>

#include "connect_auth.h"
#include "pump_sink.h"
#include "tcp_connect.h"
#include "text_util.h"

namespace velmora::ssh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 7> kDefaultHostKeys = {
    "ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256",        "ssh-rsa"};

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string timeout_text(const std::string& address) {
    return address + " antwortet nicht (Zeitüberschreitung).";
}

// Step 6: the key file, decoded with the secret when one is at hand.
std::expected<keys::SshKey, ConnectError> read_key(const std::string& key_path,
                                                   const std::optional<std::string>& secret) {
    auto path = keys::expand_home(key_path);
    if (path.extension() == ".pub")
        return std::unexpected(ConnectError::other(
            key_path + " ist der öffentliche Schlüssel. Wähle die gleichnamige Datei ohne „.pub“."));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int code = errno;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec)
            return std::unexpected(
                ConnectError::other("Die Schlüsseldatei " + key_path + " gibt es nicht."));
        return std::unexpected(ConnectError::other("Schlüsseldatei " + key_path +
                                                   " nicht lesbar: " +
                                                   platform::os_error_text(code)));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::unexpected(ConnectError::other("Schlüsseldatei " + key_path +
                                                   " nicht lesbar: " +
                                                   platform::os_error_text(errno)));
    if (!is_valid_utf8(text))
        return std::unexpected(ConnectError::other("Schlüsseldatei " + key_path +
                                                   " nicht lesbar: stream did not contain valid UTF-8"));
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
        e = ConnectError::other(key_path +
                                " ist kein privater Schlüssel, den Velmora lesen kann (OpenSSH, "
                                "PEM oder PuTTY-ppk): " +
                                decoded.error().message);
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
    case keys::HostKeyRefusal::Kind::other:
        e = ConnectError::other(refusal.message);
        break;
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
bool deadline_passed(Clock::time_point deadline) {
    return Clock::now() + std::chrono::milliseconds(250) >= deadline;
}

struct Handshake {
    std::optional<ConnectError> error;
};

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
            if (type == "ssh-rsa" && (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256"))
                return true;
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
    auto bad = [](char32_t c) {
        return is_unicode_space(c) || c == ',' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    };
    std::string_view s = address;
    for (std::size_t i = 0; i < s.size();) {
        // Decode one code point; invalid bytes cannot occur in a JSON-decoded text.
        auto lead = static_cast<unsigned char>(s[i]);
        std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (bad(cp)) return "„" + address + "“ ist keine gültige Server-Adresse.";
        i += n;
    }
    return std::nullopt;
}

std::expected<std::uint32_t, ConnectError> ssh_connect(const SshContext& ctx,
                                                       ConnectRequest req,
                                                       const ConnectLimits& limits) {
    const auto& host = req.host;
    // 1-2: names, start time, first record.
    const std::string account = secrets::secret_account(host);
    const std::string ref = secrets::host_ref(host);
    const auto started = Clock::now();
    const std::optional<std::uint32_t> tab = req.tab_key;
    auto log = [&](std::string_view ev, std::optional<std::uint32_t> conn, nlohmann::json data) {
        if (ctx.log) log::write_log_line(*ctx.log, "ssh", ev, tab, conn, std::move(data));
    };
    const bool uses_key = !host.key_path.empty();
    log("connect_start", std::nullopt,
        {{"host", ref}, {"port", host.port}, {"auth", uses_key ? "key" : "password"},
         {"cols", req.cols}, {"rows", req.rows}});

    // 3: the secret: from the call, else remembered (memory, then the credential store).
    std::optional<std::string> secret = req.secret;
    const bool secret_from_call = secret.has_value();
    if (!secret && ctx.secrets) secret = ctx.secrets->lookup(account);

    auto failed = [&](ConnectError e) -> std::unexpected<ConnectError> {
        const bool prompt = e.kind == ConnectError::Kind::need_passphrase ||
                            e.kind == ConnectError::Kind::need_password;
        if (prompt && !secret_from_call) {
            // A remembered secret that no longer fits is dropped, and the page asks anew.
            if (ctx.secrets) ctx.secrets->forget(account);
            e.wrong = false;
            log("auth_prompt", std::nullopt,
                {{"kind", e.kind == ConnectError::Kind::need_passphrase ? "passphrase" : "password"},
                 {"wrong", false}});
            return std::unexpected(std::move(e));
        }
        log("connect_err", std::nullopt,
            {{"host", ref}, {"kind", e.log_kind()}, {"ms", ms_since(started)}});
        return std::unexpected(std::move(e));
    };

    // 4-5: the connection's shared pieces; the address check.
    auto close_reason = std::make_shared<CloseReason>();
    auto routes = std::make_shared<ForwardRoutes>();
    const auto known_hosts = ctx.data_dir / "known_hosts";
    if (auto bad = check_address(host.address)) return failed(ConnectError::other(*bad));

    // 6: the key.
    keys::SshKey key;
    if (uses_key) {
        auto read = read_key(host.key_path, secret);
        if (!read) return failed(read.error());
        key = std::move(*read);
    }

    // 8: host-key algorithms already recorded for this server come first.
    std::vector<std::string> recorded;
    if (auto known = keys::known_host_keys(known_hosts, host.address, host.port))
        for (auto& k : *known) recorded.push_back(k.type);
    const std::string hostkeys = host_key_preference(recorded);

    // 10: TCP connection and handshake within the first limit.
    const auto handshake_deadline = Clock::now() + limits.handshake;
    auto fd = tcp_connect(host.address, host.port, handshake_deadline);
    if (!fd) {
        const auto& a = host.address;
        switch (fd.error().kind) {
        case TcpError::Kind::unreachable:
            return failed(ConnectError::other(a + " ist nicht erreichbar. Besteht eine Netzwerkverbindung?"));
        case TcpError::Kind::refused:
            return failed(ConnectError::other(a + " nimmt auf Port " + std::to_string(host.port) +
                                              " keine Verbindung an. Läuft dort ein SSH-Server?"));
        case TcpError::Kind::timed_out:
            return failed(ConnectError::other(timeout_text(a)));
        case TcpError::Kind::unresolvable:
            return failed(ConnectError::other("Der Name " + a + " lässt sich nicht auflösen. Tippfehler?"));
        case TcpError::Kind::other:
            return failed(ConnectError::other("Verbindung zu " + a + " fehlgeschlagen: " + fd.error().text));
        }
    }

    auto session = Session::create(close_reason);
    auto handshake = session->call<std::optional<ConnectError>>(
        [&](SessionCore& core) -> std::optional<ConnectError> {
            ssh_session s = core.raw();
            int off = 0;
            core.adopt_socket(*fd);
            ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
            ssh_options_set(s, SSH_OPTIONS_USER, host.user.c_str());
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
            ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
                            "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
            set_timeout(s, handshake_deadline);
            if (ssh_connect(s) != SSH_OK) {
                if (deadline_passed(handshake_deadline))
                    return ConnectError::other(timeout_text(host.address));
                return ConnectError::other("Verbindung zu " + host.address +
                                           " fehlgeschlagen: " + ssh_get_error(s));
            }
            // The server key, checked after the key exchange and before any authentication.
            ssh_key offered = nullptr;
            if (ssh_get_server_publickey(s, &offered) != SSH_OK)
                return ConnectError::other("Verbindung zu " + host.address +
                                           " fehlgeschlagen: " + ssh_get_error(s));
            keys::SshKey offered_key(offered);
            auto verdict = keys::check_server_key(known_hosts, host.address, host.port,
                                                  req.trust, offered_key.get());
            if (!verdict) return refusal_error(verdict.error());
            return std::nullopt;
        },
        ConnectError::other("Verbindung zu " + host.address + " fehlgeschlagen"));
    if (handshake) return failed(*handshake);

    // 12: authentication within the second limit.
    const auto auth_deadline = Clock::now() + limits.auth;
    auto auth = session->call<std::optional<ConnectError>>(
        [&](SessionCore& core) -> std::optional<ConnectError> {
            set_timeout(core.raw(), auth_deadline);
            return authenticate(core.raw(), host, key.get(), secret, auth_deadline);
        },
        ConnectError::other("Anmeldung fehlgeschlagen"));
    if (auth) return failed(*auth);

    // 13: a secret that led to a login is remembered before the shell opens.
    if (secret && ctx.secrets) ctx.secrets->remember(account, *secret, req.remember);

    // 14: session channel, pseudo-terminal and shell within the third limit.
    const auto shell_deadline = Clock::now() + limits.shell;
    auto shell = session->call<ErrorOr<ShellPtr>>(
        [&](SessionCore& core) -> ErrorOr<ShellPtr> {
            set_timeout(core.raw(), shell_deadline);
            auto opened = Shell::open(core, req.cols, req.rows);
            if (!opened && deadline_passed(shell_deadline)) return fail(timeout_text(host.address));
            if (!opened) return fail("Die Shell ließ sich nicht öffnen: " + opened.error().message);
            return opened;
        },
        fail("Die Shell ließ sich nicht öffnen: "));
    if (!shell) return failed(ConnectError::other(shell.error().message));
    (*shell)->set_session(session);

    // 15: registration.
    const std::uint32_t id = ctx.connections->take_id();
    log("connect_ok", id,
        {{"host", ref}, {"ms", ms_since(started)}, {"cols", req.cols}, {"rows", req.rows}});
    auto flow = std::make_shared<OutputFlow>();
    if (tab && ctx.tab_connections) ctx.tab_connections->set(*tab, id);
    auto connection = std::make_shared<Connection>();
    connection->id = id;
    connection->session = session;
    connection->shell = *shell;
    connection->flow = flow;
    connection->forward_routes = routes;
    connection->tunnels = std::make_shared<TunnelTable>();
    ctx.connections->insert(id, connection);
    session->start_loop(limits.keepalive);
    (*shell)->start(flow, make_pump_sink(PumpStart{req.on_data, ctx.log, ctx.connections,
                                                   close_reason, id, tab, started}));
    return id;
}

}  // namespace velmora::ssh
