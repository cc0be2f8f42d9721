#include "velmora_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include "scratch_dir.h"
#include "sshd_fixture.h"

extern char** environ;

namespace velmora::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex error_mutex;
std::string error_text;

void set_error(std::string text) {
    std::lock_guard lock(error_mutex);
    error_text = std::move(text);
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what is available, waiting up to the deadline. 0 on EOF, -1 on timeout or error.
ssize_t read_some(int fd, std::string& out, Clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) return -1;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);  // pipes and sockets alike
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string percent_encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string base64(const unsigned char* data, std::size_t n) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (i + 1 < n) v |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < n ? table[(v >> 6) & 63] : '=';
        out += i + 2 < n ? table[v & 63] : '=';
    }
    return out;
}

// Splits a response head into status and lower-case headers.
int parse_head(const std::string& head, std::map<std::string, std::string>& headers) {
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    int status = 0;
    if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12) status = std::atoi(line.c_str() + 9);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        auto name = lower(line.substr(0, colon));
        auto [it, inserted] = headers.try_emplace(name, value);
        if (!inserted) it->second += ", " + value;
    }
    return status;
}

}  // namespace

// ---- ChannelSocket ------------------------------------------------------------------------

ChannelSocket::~ChannelSocket() {
    if (fd_ >= 0) {
        send_frame(0x8, std::string("\x03\xe8", 2));
        ::close(fd_);
    }
}

bool ChannelSocket::send_frame(std::uint8_t opcode, const std::string& payload) {
    if (fd_ < 0) return false;
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((n >> 8) & 0xFF);
        frame += static_cast<char>(n & 0xFF);
    }
    static thread_local std::mt19937 rng{std::random_device{}()};
    unsigned char mask[4];
    for (auto& m : mask) m = static_cast<unsigned char>(rng());
    frame.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return send_all(fd_, frame);
}

std::optional<ChannelMessage> ChannelSocket::next(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fd_ >= 0) {
        // A complete server frame at the front of the buffer?
        if (buffer_.size() >= 2) {
            auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
            std::uint8_t opcode = byte(0) & 0x0F;
            std::uint64_t len = byte(1) & 0x7F;
            std::size_t pos = 2;
            bool complete = true;
            if (len == 126) {
                if (buffer_.size() < 4) complete = false;
                else len = (std::uint64_t(byte(2)) << 8) | byte(3), pos = 4;
            } else if (len == 127) {
                if (buffer_.size() < 10) complete = false;
                else {
                    len = 0;
                    for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
                    pos = 10;
                }
            }
            if (complete && buffer_.size() >= pos + len) {
                std::string payload = buffer_.substr(pos, len);
                buffer_.erase(0, pos + len);
                if (opcode == 0x9) {
                    send_frame(0xA, payload);
                    continue;
                }
                if (opcode == 0x8) {
                    ::close(fd_);
                    fd_ = -1;
                    return std::nullopt;
                }
                if (opcode == 0x1) {
                    auto json = nlohmann::json::parse(payload, nullptr, false);
                    if (json.is_object() && json.contains("channel")) {
                        ChannelMessage m;
                        m.channel = json["channel"].get<std::uint32_t>();
                        m.message = json["message"];
                        m.text = std::move(payload);
                        return m;
                    }
                    continue;  // an event frame
                }
                if (opcode == 0x2 && payload.size() >= 4) {
                    ChannelMessage m;
                    m.binary = true;
                    for (int i = 0; i < 4; ++i)
                        m.channel |= std::uint32_t(static_cast<std::uint8_t>(payload[i])) << (8 * i);
                    m.bytes = payload.substr(4);
                    return m;
                }
                continue;
            }
        }
        ssize_t n = read_some(fd_, buffer_, deadline);
        if (n == 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (n < 0) return std::nullopt;
    }
    return std::nullopt;
}

// ---- VelmoraProcess -----------------------------------------------------------------------

std::string VelmoraProcess::last_error() {
    std::lock_guard lock(error_mutex);
    return error_text;
}

std::filesystem::path VelmoraProcess::built(const std::string& name) {
    return std::filesystem::path(VELMORA_BINARY_DIR) / name;
}

std::unique_ptr<VelmoraProcess> VelmoraProcess::start() { return start(Options{}); }

std::unique_ptr<VelmoraProcess> VelmoraProcess::start(Options options) {
    if (options.binary.empty()) options.binary = built("velmora");
    std::unique_ptr<VelmoraProcess> p(new VelmoraProcess());
    const std::filesystem::path base = make_temp_dir("velmora-test");
    if (base.empty()) {
        set_error("mkdtemp failed");
        return nullptr;
    }
    p->data_dir_ = base / "data";
    p->stderr_file_ = base / "stderr.log";

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["VELMORA_SERVE"] = "127.0.0.1:0";
    env["VELMORA_DATA_DIR"] = p->data_dir_.string();
    if (options.multi_instance) env["VELMORA_MULTI_INSTANCE"] = "1";
    for (const auto& [k, v] : options.env) env[k] = v;
    for (const auto& k : options.unset_env) env.erase(k);
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        set_error("pipe failed");
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, p->stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string binary = options.binary.string();
    char* argv[] = {binary.data(), nullptr};
    int rc = ::posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        set_error("cannot start " + binary + ": " + std::strerror(rc));
        p->pid_ = -1;
        return nullptr;
    }
    p->stdout_fd_ = out[0];

    // Wait for the one address line.
    std::string text;
    auto deadline = Clock::now() + options.start_timeout;
    for (;;) {
        auto nl = text.find('\n');
        if (nl != std::string::npos) {
            std::string line = text.substr(0, nl);
            const std::string prefix = "VELMORA_SERVE http://127.0.0.1:";
            if (line.rfind(prefix, 0) == 0) {
                p->url_ = line.substr(std::string("VELMORA_SERVE ").size());
                auto rest = line.substr(prefix.size());
                p->port_ = static_cast<std::uint16_t>(std::stoi(rest));
                auto tok = rest.find("?token=");
                if (tok != std::string::npos) p->token_ = rest.substr(tok + 7);
                break;
            }
            text.erase(0, nl + 1);
            continue;
        }
        ssize_t n = read_some(p->stdout_fd_, text, deadline);
        if (n <= 0) {
            auto status = p->wait_exit(n == 0 ? 5s : 0ms);
            set_error("no VELMORA_SERVE line from " + binary +
                      (status ? " (exit status " + std::to_string(*status) + ")" : " (timed out)") +
                      "; stderr: " + p->stderr_text());
            p->stop();
            return nullptr;
        }
    }
    // Keep draining standard output so that the program never blocks on a full pipe.
    std::thread([fd = p->stdout_fd_] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    }).detach();
    p->stdout_fd_ = -1;
    return p;
}

VelmoraProcess::~VelmoraProcess() {
    stop();
    std::error_code ec;
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_.parent_path(), ec);
}

std::string VelmoraProcess::stderr_text() const { return read_file(stderr_file_); }

std::optional<int> VelmoraProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    if (pid_ < 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (r < 0) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

int VelmoraProcess::stop(std::chrono::milliseconds timeout) {
    if (exit_status_) return *exit_status_;
    if (pid_ < 0) return -1;
    ::kill(pid_, SIGTERM);
    if (auto status = wait_exit(timeout)) return *status;
    ::kill(pid_, SIGKILL);
    return wait_exit(10s).value_or(-1);
}

HttpResult VelmoraProcess::request(const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body, std::chrono::milliseconds timeout) const {
    HttpResult result;
    int fd = connect_loopback(port_);
    if (fd < 0) return result;
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false, has_length = false;
    for (const auto& [k, v] : headers) {
        if (lower(k) == "host") has_host = true;
        if (lower(k) == "content-length") has_length = true;
        req += k + ": " + v + "\r\n";
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!has_length && (method == "POST" || !body.empty()))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n";
    req += body;
    auto deadline = Clock::now() + timeout;
    if (!send_all(fd, req)) {
        ::close(fd);
        return result;
    }
    std::string data;
    for (;;) {
        ssize_t n = read_some(fd, data, deadline);
        if (n <= 0) break;
        // Done once the answer is complete, so that a socket the server keeps open (an upgrade)
        // does not hold the caller until the time limit.
        auto head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::map<std::string, std::string> head_headers;
        int status = parse_head(data.substr(0, head_end), head_headers);
        if (status == 101) break;
        auto length = head_headers.find("content-length");
        if (length != head_headers.end() && data.size() - head_end - 4 >= std::stoull(length->second)) break;
    }
    ::close(fd);
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return result;
    result.status = parse_head(data.substr(0, end), result.headers);
    result.body = data.substr(end + 4);
    if (auto it = result.headers.find("content-length"); it != result.headers.end()) {
        result.body.resize(std::min<std::size_t>(result.body.size(), std::stoull(it->second)));
    }
    return result;
}

CallResult VelmoraProcess::call(const std::string& command, const nlohmann::json& args, const std::string& page,
                                std::chrono::milliseconds timeout) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token_},
                                                                {"Content-Type", "application/json"}};
    if (!page.empty()) headers.emplace_back("X-Velmora-Page", page);
    auto r = request("POST", "/ipc/" + percent_encode(command), headers, args.dump(), timeout);
    CallResult out;
    out.status = r.status;
    out.ok = r.status == 200;
    out.value = nlohmann::json::parse(r.body, nullptr, false);
    if (out.value.is_discarded()) out.value = r.body;
    return out;
}

CallResult VelmoraProcess::call_raw(const std::string& command, const std::string& bytes,
                                    const std::vector<std::pair<std::string, std::string>>& extra,
                                    std::chrono::milliseconds timeout) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token_},
                                                                {"Content-Type", "application/octet-stream"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto r = request("POST", "/ipc/" + percent_encode(command), headers, bytes, timeout);
    CallResult out;
    out.status = r.status;
    out.ok = r.status == 200;
    out.value = nlohmann::json::parse(r.body, nullptr, false);
    if (out.value.is_discarded()) out.value = r.body;
    return out;
}

std::unique_ptr<ChannelSocket> VelmoraProcess::open_channels(const std::string& page) const {
    int fd = connect_loopback(port_);
    if (fd < 0) return nullptr;
    unsigned char key_bytes[16];
    std::random_device rd;
    for (auto& b : key_bytes) b = static_cast<unsigned char>(rd());
    std::string req = "GET /ipc/channels" + (page.empty() ? std::string() : "?page=" + percent_encode(page)) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: " +
                      base64(key_bytes, 16) + "\r\n\r\n";
    if (!send_all(fd, req)) {
        ::close(fd);
        return nullptr;
    }
    std::string data;
    auto deadline = Clock::now() + 10s;
    while (data.find("\r\n\r\n") == std::string::npos) {
        if (read_some(fd, data, deadline) <= 0) {
            ::close(fd);
            return nullptr;
        }
    }
    auto end = data.find("\r\n\r\n");
    std::map<std::string, std::string> headers;
    if (parse_head(data.substr(0, end), headers) != 101) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ChannelSocket>(new ChannelSocket(fd, data.substr(end + 4)));
}

}  // namespace velmora::testing
