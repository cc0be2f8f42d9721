#pragma once
// Test fixture: the program (or another binary over the framework) started with its loopback
// host, VELMORA_SERVE=127.0.0.1:0, a fresh temporary VELMORA_DATA_DIR and
// VELMORA_MULTI_INSTANCE=1. Calls commands over HTTP, opens the channel WebSocket and reads its
// messages with time limits, and stops the process (SIGTERM, then SIGKILL).
//
//   auto app = VelmoraProcess::start();              // build*/velmora
//   ASSERT_TRUE(app) << VelmoraProcess::last_error();
//   auto channels = app->open_channels("page1");
//   auto r = app->call("store_load", {}, "page1");   // r.ok, r.value
//   auto m = channels->next(5s);                     // std::optional<ChannelMessage>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

using namespace std::chrono_literals;

struct HttpResult {
    int status = 0;                              // 0: no answer (connection failed or timed out)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct CallResult {
    bool ok = false;  // 200
    int status = 0;
    nlohmann::json value;  // the result or the error value
};

struct ChannelMessage {
    std::uint32_t channel = 0;
    bool binary = false;
    nlohmann::json message;  // text frames
    std::string text;        // text frames: the frame's own text, keys in the order sent
    std::string bytes;       // binary frames (without the channel number)
};

class ChannelSocket {
public:
    ~ChannelSocket();
    // The next channel message, or none when `timeout` passes or the socket ends. Pings are
    // answered on the way.
    std::optional<ChannelMessage> next(std::chrono::milliseconds timeout = 10s);
    // The next frame's raw text, for frames that are not channel messages (events).
    bool is_open() const { return fd_ >= 0; }

private:
    friend class VelmoraProcess;
    explicit ChannelSocket(int fd, std::string leftover) : fd_(fd), buffer_(std::move(leftover)) {}
    bool send_frame(std::uint8_t opcode, const std::string& payload);
    int fd_;
    std::string buffer_;
};

class VelmoraProcess {
public:
    struct Options {
        std::filesystem::path binary;            // default: <build>/velmora
        std::map<std::string, std::string> env;  // added to (or replacing in) the environment
        std::vector<std::string> unset_env;      // removed from the environment
        bool multi_instance = true;              // sets VELMORA_MULTI_INSTANCE=1
        std::chrono::milliseconds start_timeout = 30s;
    };

    static std::unique_ptr<VelmoraProcess> start(Options options);
    static std::unique_ptr<VelmoraProcess> start();
    static std::unique_ptr<VelmoraProcess> start(const std::filesystem::path& binary) {
        Options o;
        o.binary = binary;
        return start(std::move(o));
    }
    // Why the last start() failed.
    static std::string last_error();
    // The build folder's binary of that name (the build this test belongs to).
    static std::filesystem::path built(const std::string& name);

    ~VelmoraProcess();

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& url() const { return url_; }  // http://127.0.0.1:PORT/?token=TOKEN
    const std::filesystem::path& data_dir() const { return data_dir_; }
    pid_t pid() const { return pid_; }
    // Everything the process wrote to standard error so far.
    std::string stderr_text() const;

    // One raw HTTP request on a fresh connection. `headers` are sent as given; a Host header
    // for 127.0.0.1:PORT and Content-Length are added unless present.
    HttpResult request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {}, std::chrono::milliseconds timeout = 60s) const;

    // A command call with a JSON argument object, authorised with the Bearer header.
    CallResult call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                    const std::string& page = {}, std::chrono::milliseconds timeout = 60s) const;
    // A command call with a raw body and request headers.
    CallResult call_raw(const std::string& command, const std::string& bytes,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::chrono::milliseconds timeout = 60s) const;

    // Opens the channel WebSocket for a page id; nullptr when the handshake fails.
    std::unique_ptr<ChannelSocket> open_channels(const std::string& page = {}) const;

    // SIGTERM, wait up to `timeout`, then SIGKILL. Returns the exit status (128+signal when
    // killed by a signal). Idempotent.
    int stop(std::chrono::milliseconds timeout = 10s);
    // Waits for the process to end by itself; none when it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    VelmoraProcess() = default;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::string url_;
    std::filesystem::path data_dir_;
    std::filesystem::path stderr_file_;
    int stdout_fd_ = -1;
};

}  // namespace velmora::testing
