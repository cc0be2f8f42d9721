#include "ssh_harness.h"

#include <asio/steady_timer.hpp>
#include <openssl/crypto.h>

#include <fstream>

#include <pwd.h>
#include <unistd.h>
#include <sstream>

#include <velmora/log/event_log.h>

namespace velmora::ssh::testing {

void RecordingChannel::send(const nlohmann::ordered_json& message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    cv_.notify_all();
}

void RecordingChannel::send_bytes(std::span<const std::byte> bytes) {
    {
        std::lock_guard lock(mutex_);
        output_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    cv_.notify_all();
}

bool RecordingChannel::wait_for(const std::function<bool(const std::string&, const std::vector<nlohmann::json>&)>& pred,
                                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(output_, messages_); });
}

bool RecordingChannel::wait_output(const std::string& needle, std::chrono::milliseconds limit) {
    return wait_for([&](const std::string& out, auto&) { return out.find(needle) != std::string::npos; }, limit);
}

bool RecordingChannel::wait_closed(std::chrono::milliseconds limit) {
    return wait_for(
        [](auto&, const std::vector<nlohmann::json>& m) {
            for (auto& j : m)
                if (j.contains("closed")) return true;
            return false;
        },
        limit);
}

std::string RecordingChannel::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::size_t RecordingChannel::output_size() const {
    std::lock_guard lock(mutex_);
    return output_.size();
}

std::vector<nlohmann::json> RecordingChannel::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

Harness::Harness() {
    data_dir = velmora::testing::make_temp_dir("velmora-ssh-test");
    // Shell tests have the server-side user read and write files here; that user is the
    // fixture's plain test user, not the one running the tests.
    if (auto* pw = ::getpwnam(velmora::testing::SshdServer::key_user().c_str()))
        (void)::chown(data_dir.c_str(), pw->pw_uid, pw->pw_gid);
    ctx.connections = std::make_shared<ConnectionTable>();
    ctx.tab_connections = std::make_shared<TabConnections>();
    ctx.secrets = std::make_shared<secrets::Secrets>(nullptr);
    ctx.log = log::make_event_log(data_dir / "logs");
    ctx.data_dir = data_dir;
}

Harness::~Harness() {
    // Connections still open end with the harness.
    for (std::uint32_t id = 1; id < 64; ++id)
        if (ctx.connections->find(id)) disconnect_wait(*this, id);
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
}

std::vector<nlohmann::json> Harness::log_records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(data_dir / "logs" / "current.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
}

std::vector<nlohmann::json> Harness::records(const std::string& cat, const std::string& ev) const {
    std::vector<nlohmann::json> out;
    for (auto& r : log_records())
        if (r.value("cat", "") == cat && r.value("ev", "") == ev) out.push_back(r);
    return out;
}

velmora::Host loopback_host(std::uint16_t port, const std::string& user, const std::filesystem::path& key) {
    velmora::Host host;
    host.name = "test";
    host.address = "127.0.0.1";
    host.port = port;
    host.user = user;
    host.key_path = key.string();
    return host;
}

velmora::Host key_host(const velmora::testing::SshdServer& sshd, const std::filesystem::path& key) {
    return loopback_host(sshd.port(), velmora::testing::SshdServer::key_user(), key);
}

velmora::Host password_host(const velmora::testing::SshdServer& sshd) {
    return loopback_host(sshd.port(), velmora::testing::SshdServer::password_user().name);
}

ConnectRequest request_for(velmora::Host host, std::shared_ptr<RecordingChannel> channel) {
    ConnectRequest r;
    r.host = std::move(host);
    r.cols = 80;
    r.rows = 24;
    r.on_data = channel ? channel : std::make_shared<RecordingChannel>();
    return r;
}

Runtime& test_runtime() {
    // OpenSSL frees the state each thread holds (its error queue) when the thread ends,
    // unless its own exit-time clean-up has already run by then. That clean-up is registered
    // at OpenSSL's first use and so runs before whatever was registered earlier: OpenSSL is
    // set up before this runtime, whose threads end only when it is destroyed at exit.
    static const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)openssl_ready;
    static Runtime runtime(4, 4);
    // The runtime's reactor (its epoll, wake-up and timer descriptors) lives as long as the
    // process; made here at once, so that tests counting descriptors see it in their baseline.
    static asio::steady_timer reactor_made(runtime.io());
    return runtime;
}

std::expected<std::uint32_t, ConnectError> ssh_connect(const SshContext& context, ConnectRequest request,
                                                       const ConnectLimits& limits) {
    return connect_and_wait(test_runtime(), context, std::move(request), limits);
}

std::expected<std::uint32_t, ConnectError> connect_trusting(Harness& h, ConnectRequest request,
                                                            const ConnectLimits& limits) {
    auto first = ssh_connect(h.ctx, request, limits);
    if (first || first.error().kind != ConnectError::Kind::unknown_host) return first;
    request.trust = first.error().fingerprint;
    return ssh_connect(h.ctx, request, limits);
}

ErrorOr<void> write_wait(Harness& h, std::uint32_t id, std::string data) {
    std::promise<ErrorOr<void>> p;
    auto f = p.get_future();
    ssh_write(*h.ctx.connections, id, std::move(data), [&](ErrorOr<void> r) { p.set_value(r); });
    return f.get();
}

ErrorOr<void> resize_wait(Harness& h, std::uint32_t id, std::uint32_t cols, std::uint32_t rows) {
    std::promise<ErrorOr<void>> p;
    auto f = p.get_future();
    ssh_resize(*h.ctx.connections, id, cols, rows, [&](ErrorOr<void> r) { p.set_value(r); });
    return f.get();
}

ErrorOr<std::uint32_t> ping_wait(Harness& h, std::uint32_t id) {
    std::promise<ErrorOr<std::uint32_t>> p;
    auto f = p.get_future();
    ssh_ping(*h.ctx.connections, id, [&](ErrorOr<std::uint32_t> r) { p.set_value(r); });
    return f.get();
}

void disconnect_wait(Harness& h, std::uint32_t id) {
    std::promise<void> p;
    auto f = p.get_future();
    ssh_disconnect(*h.ctx.connections, id, [&] { p.set_value(); });
    f.get();
}

}  // namespace velmora::ssh::testing
