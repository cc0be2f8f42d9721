#pragma once
// Shared pieces of the SSH tests: the application state the commands need (in a fresh
// data folder), a page channel that records what it receives, and connect helpers
// against the sshd fixture.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <velmora/base/channel.h>
#include <velmora/base/runtime.h>
#include <velmora/secrets/secrets.h>
#include <velmora/ssh/commands.h>
#include <velmora/ssh/connect.h>

#include "sshd_fixture.h"

namespace velmora::ssh::testing {

using namespace std::chrono_literals;

// Records the messages of one channel; waits are failure guards, never measurements.
class RecordingChannel final : public Channel {
public:
    void send(const nlohmann::ordered_json& message) override;
    void send_bytes(std::span<const std::byte> bytes) override;

    // Waits until `pred(output, messages)` holds or `limit` passes; returns whether it held.
    bool wait_for(const std::function<bool(const std::string&, const std::vector<nlohmann::json>&)>& pred,
                  std::chrono::milliseconds limit = 90s);
    bool wait_output(const std::string& needle, std::chrono::milliseconds limit = 90s);
    bool wait_closed(std::chrono::milliseconds limit = 90s);
    std::string output() const;
    std::size_t output_size() const;
    std::vector<nlohmann::json> messages() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string output_;
    std::vector<nlohmann::json> messages_;
};

struct Harness {
    Harness();
    ~Harness();
    std::filesystem::path data_dir;
    SshContext ctx;
    // Every log record written so far.
    std::vector<nlohmann::json> log_records() const;
    std::vector<nlohmann::json> records(const std::string& cat, const std::string& ev) const;
};

velmora::Host key_host(const velmora::testing::SshdServer& sshd, const std::filesystem::path& key);
// A host on 127.0.0.1 at `port` for `user`, with a key file or (empty) a password.
velmora::Host loopback_host(std::uint16_t port, const std::string& user, const std::filesystem::path& key = {});
velmora::Host password_host(const velmora::testing::SshdServer& sshd);

ConnectRequest request_for(velmora::Host host, std::shared_ptr<RecordingChannel> channel = nullptr);

// The runtime the tests' connects run on (one per test process).
Runtime& test_runtime();

// `ssh_connect` spawned on the test runtime and waited for.
std::expected<std::uint32_t, ConnectError> ssh_connect(const SshContext& context, ConnectRequest request,
                                                       const ConnectLimits& limits = {});

// Connects, trusting the server key on the way when it is unknown.
std::expected<std::uint32_t, ConnectError> connect_trusting(Harness& h, ConnectRequest request,
                                                            const ConnectLimits& limits = {});

// The blocking forms of the callback commands.
ErrorOr<void> write_wait(Harness& h, std::uint32_t id, std::string data);
ErrorOr<void> resize_wait(Harness& h, std::uint32_t id, std::uint32_t cols, std::uint32_t rows);
ErrorOr<std::uint32_t> ping_wait(Harness& h, std::uint32_t id);
void disconnect_wait(Harness& h, std::uint32_t id);

}  // namespace velmora::ssh::testing
