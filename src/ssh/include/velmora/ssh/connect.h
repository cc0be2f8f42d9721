#pragma once
// `ssh_connect`: turns a saved host into a live, registered connection with an
// interactive shell, or fails with a ConnectError that the page turns into a question
// (passphrase, password, trust an unknown server key, changed server key) or a message.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <velmora/base/channel.h>
#include <velmora/base/runtime.h>
#include <velmora/log/event_log.h>
#include <velmora/ssh/connection_table.h>
#include <velmora/base/host_records.h>

namespace velmora::secrets {
class Secrets;
}

namespace velmora::ssh {

// The pieces of application state the SSH commands use.
struct SshContext {
    ConnectionTablePtr connections;
    TabConnectionsPtr tab_connections;
    std::shared_ptr<secrets::Secrets> secrets;
    log::EventLogPtr log;
    std::filesystem::path data_dir;  // holds "known_hosts"
};

// The decoded arguments of `ssh_connect`.
struct ConnectRequest {
    Host host;
    std::optional<std::string> secret;  // passphrase (key_path set) or password, as typed
    bool remember = false;              // also keep the secret in the credential store
    std::optional<std::string> trust;   // a server-key fingerprint the user chose to trust
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
    std::optional<std::uint32_t> tab_key;
    ChannelPtr on_data;  // shell output, then the closing message
};

struct ConnectError {
    enum class Kind { unknown_host, host_changed, need_passphrase, need_password, other };
    Kind kind = Kind::other;
    std::string fingerprint;       // unknown_host, host_changed
    std::vector<std::string> old;  // host_changed
    bool wrong = false;            // need_passphrase, need_password
    std::string message;           // other

    static ConnectError other(std::string message) {
        ConnectError e;
        e.message = std::move(message);
        return e;
    }
    // {"kind": ..., and the kind's fields}, keys in byte order.
    nlohmann::json to_json() const;
    // The `kind` of the "connect_err" log record.
    std::string log_kind() const;
};

// Time limits of the three network stages (name resolution counts to the first).
struct ConnectLimits {
    std::chrono::milliseconds handshake{15'000};  // TCP connection and SSH handshake
    std::chrono::milliseconds auth{30'000};
    std::chrono::milliseconds shell{30'000};      // session channel, pseudo-terminal and shell
    std::chrono::milliseconds keepalive{15'000};  // silence before a keepalive request
};

// Runs the whole connect as a coroutine on the runtime; await it from a strand
// (asio::co_spawn(asio::make_strand(runtime.io()), ...)). Key files, known_hosts and the
// credential store are read on the blocking pool; name resolution and the TCP connect
// are asynchronous; handshake, authentication and shell open run on the session's owner
// and are awaited with their limits. No runtime thread waits for the network. Returns the
// new connection id.
asio::awaitable<std::expected<std::uint32_t, ConnectError>> ssh_connect(Runtime& runtime, SshContext context,
                                                                        ConnectRequest request,
                                                                        ConnectLimits limits = {});

// Spawns the connect on `runtime` and waits for it: for tests and tools, never for a
// runtime or UI thread.
std::expected<std::uint32_t, ConnectError> connect_and_wait(Runtime& runtime, const SshContext& context,
                                                            ConnectRequest request, const ConnectLimits& limits = {});

// The host-key algorithm preference for a server whose recorded keys have `recorded`
// algorithms: the recorded ones first, then the rest, each in the default order.
std::string host_key_preference(const std::vector<std::string>& recorded);

// The check of the address before any network traffic; the failure text or nothing.
std::optional<std::string> check_address(const std::string& address);

}  // namespace velmora::ssh
