/*
 * The constructor binds a port chosen by the kernel and starts a thread that accepts, records and
 * answers connections in turn, so url() can be used at once. The test and that thread share the
 * configured answer and the request list under one mutex. The answer is picked up after a
 * request's body was read, so answer() has to come before the request it is meant for. Recording
 * happens before the reply is sent, so a client that has its reply finds its request in
 * requests().
 */
#pragma once
// A one-request-at-a-time HTTP/1.1 server on 127.0.0.1 for tests: it records each request
// (head lines in order and body) and answers with the configured status and body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct Request {
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
    // Lowers the stored name but not the argument, so ask for "content-type", not "Content-Type".
    // The first match wins, and a missing header looks the same as an empty one.
    std::string header(const std::string& name) const {
        for (auto& [k, v] : headers) {
            std::string lower;
            for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == name) return v;
        }
        return {};
    }
};

class HttpPeer {
public:
    HttpPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        // The port was left at zero for the kernel to choose, so it has to be read back from the
        // socket.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, not in the initialisers, because serve() uses members declared
        // after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpPeer() {
        // The flag stops a thread busy with a request; the shutdown wakes one blocked in accept4.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/velmora/feedback"; }
    // Returns a copy, so a test can walk it while the thread appends.
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string data;
        char buf[65536];
        std::size_t head_end;
        // The head may arrive in pieces, and the last piece may already carry part of the body.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // A client that leaves before its head is complete is neither recorded nor answered.
            if (n <= 0) return;
            data.append(buf, n);
        }
        Request r;
        std::string head = data.substr(0, head_end);
        std::size_t pos = 0;
        bool first = true;
        std::size_t length = 0;
        while (pos <= head.size()) {
            auto eol = head.find("\r\n", pos);
            // The last line has no line end left, as the head was cut before it; pos then passes
            // the size and ends the loop.
            if (eol == std::string::npos) eol = head.size();
            std::string line = head.substr(pos, eol - pos);
            pos = eol + 2;
            if (first) {
                r.request_line = line;
                first = false;
                continue;
            }
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        auto cl = r.header("content-length");
        if (!cl.empty()) length = std::stoul(cl);
        r.body = data.substr(head_end + 4);
        while (r.body.size() < length) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // A body cut short is still recorded, with the bytes that came.
            if (n <= 0) break;
            r.body.append(buf, n);
        }
        int status;
        std::string body;
        {
            // Released before sending, so a slow client does not block answer() or requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            status = status_;
            body = body_;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            " X\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            // send may take only part of the reply. MSG_NOSIGNAL turns a closed connection into an
            // error instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = R"({"id":"R-1"})";
    std::vector<Request> requests_;
};

}  // namespace velmora::test
