/*
 * Runs a small HTTP server on threads of its own, so a test can call blocking download code
 * against it. One thread accepts connections and starts a worker for each; the worker reads one
 * request, records it, answers and closes. Settings and content are copied under the mutex when a
 * request arrives, so a change applies to later requests and not to an answer already under way. A
 * stalled worker sleeps on the condition variable until release() or the destructor wakes it.
 */
#pragma once
// A model repository on 127.0.0.1 for the download tests: serves one file under any path,
// honours "Range" unless told not to, and can answer with an error status, cut the body
// short, send more than the file, or stall in the middle of the body until released.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// The threads hold a pointer to this object, so it must stay in place until the destructor has
// joined them.
class ModelServer {
public:
    // A plain aggregate, so tests can name just the fields they change, in the order declared
    // here. npos stands for "no limit", as no offset reaches it.
    struct Behaviour {
        int status = 0;                               // non-zero: answer with this status and no file
        bool honour_range = true;                     // false: always 200 with the whole file
        std::size_t cut_after = std::string::npos;    // close after this many body bytes (declared length stays)
        std::size_t stall_after = std::string::npos;  // pause after this many body bytes until released
        std::size_t chunk = 65536;                    // bytes per send
        int pause_ms = 0;                             // pause between sends
    };

    // The port in addr is zero, so the system picks a free one and getsockname reads it back. The
    // socket already listens when the constructor returns, so a client may connect before the
    // thread reaches accept.
    explicit ModelServer(std::string content) : content_(std::move(content)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ModelServer() {
        {
            // Both flags are set under the lock: released_ ends a stalled wait, and stop_ then
            // makes that worker return without sending more.
            std::lock_guard lock(mutex_);
            stop_ = true;
            released_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The acceptor is joined first because it adds to workers_; after that the list can no
        // longer grow while it is walked.
        acceptor_.join();
        for (auto& t : workers_) t.join();
    }

    void set(Behaviour b) {
        std::lock_guard lock(mutex_);
        behaviour_ = b;
        // Arms the stall again after an earlier release.
        released_ = false;
    }
    void set_content(std::string content) {
        std::lock_guard lock(mutex_);
        content_ = std::move(content);
    }
    // Lets a stalled body continue.
    void release() {
        {
            // The flag stays set until the next set(), so a release that comes before the body
            // reaches its stall point is not lost.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/models"; }
    // The "Range" header of each request so far ("" when absent), and the request lines.
    std::vector<std::string> ranges() {
        // A copy is returned, as workers may still append. A request is recorded before its answer
        // starts, so a client that has an answer finds its entry here.
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::vector<std::string> request_lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> accept_encodings() {
        std::lock_guard lock(mutex_);
        return encodings_;
    }

private:
    void accept_loop() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // Guards workers_ and stop_ together: a connection accepted during shutdown is closed
            // and gets no worker.
            std::lock_guard lock(mutex_);
            if (stop_) {
                ::close(c);
                return;
            }
            workers_.emplace_back([this, c] {
                handle(c);
                ::close(c);
            });
        }
    }

    // The name must be given in lower case. The search runs on a lowered copy of the same length,
    // so its offsets also fit the original, from which the value is cut with its case intact.
    static std::string header(const std::string& head, const std::string& name) {
        std::string lower;
        for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        // The 3 covers the line break before the name and the colon after it. For "\r\nRange: x"
        // found at 0 this gives 8, just past the colon.
        auto start = at + 3 + name.size();
        auto end = head.find("\r\n", start);
        std::string value = head.substr(start, end - start);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }

    bool send_all(int c, const char* data, std::size_t n) {
        std::size_t sent = 0;
        while (sent < n) {
            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone away into an error return and not a signal that ends the test process.
            ssize_t k = ::send(c, data + sent, n - sent, MSG_NOSIGNAL);
            if (k <= 0) return false;
            sent += static_cast<std::size_t>(k);
        }
        return true;
    }

    void handle(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        Behaviour b;
        std::string content;
        const std::string range = header(head, "range");
        {
            std::lock_guard lock(mutex_);
            b = behaviour_;
            content = content_;
            ranges_.push_back(range);
            lines_.push_back(head.substr(0, head.find("\r\n")));
            encodings_.push_back(header(head, "accept-encoding"));
        }
        if (b.status != 0) {
            std::string reply = "HTTP/1.1 " + std::to_string(b.status) +
                                " X\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
            send_all(c, reply.data(), reply.size());
            return;
        }
        std::size_t from = 0;
        int status = 200;
        if (b.honour_range && range.rfind("bytes=", 0) == 0) {
            // For "bytes=100000-" the number starts at index 6 and stoull stops at the dash. The
            // clamp below keeps substr from throwing on an offset past the end.
            from = std::stoull(range.substr(6));
            if (from > content.size()) from = content.size();
            status = 206;
        }
        const std::string body = content.substr(from);
        std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!send_all(c, reply.data(), reply.size())) return;
        std::size_t at = 0;
        while (at < body.size()) {
            // Counts bytes of this answer, not of the file, so a resumed request starts again at
            // zero.
            if (at >= b.cut_after) return;
            if (at >= b.stall_after) {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return released_; });
                if (stop_) return;
                // Without this the limit would stay at the current offset, n would be 0 and the
                // loop would never advance.
                b.stall_after = std::string::npos;
            }
            // Ends a send exactly at the nearest limit. The checks above ensure that at is below
            // both limits, so the subtractions cannot wrap.
            std::size_t n = std::min({b.chunk, body.size() - at, b.cut_after - at, b.stall_after - at});
            if (!send_all(c, body.data() + at, n)) return;
            at += n;
            if (b.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(b.pause_ms));
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    // Guards the flags, behaviour_, content_ and the three request lists, and workers_ while the
    // acceptor runs.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool released_ = false;
    Behaviour behaviour_;
    std::string content_;
    std::vector<std::string> ranges_;
    std::vector<std::string> lines_;
    std::vector<std::string> encodings_;
};

}  // namespace velmora::test
