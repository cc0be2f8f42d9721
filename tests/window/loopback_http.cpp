#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::test {

LoopbackHttp::LoopbackHttp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below reads it back for url().
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
        throw std::runtime_error("loopback http: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because loop() uses the listener at once.
    thread_ = std::thread([this] { loop(); });
}

LoopbackHttp::~LoopbackHttp() {
    // Set before the shutdown, so that the loop finds the flag when it wakes. The descriptor is
    // closed only after the join, when nothing polls it any more.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

void LoopbackHttp::serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
}

std::string LoopbackHttp::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttp::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttp::loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request body is not used.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::read(c, buf, sizeof buf);
            if (r <= 0) break;
            request.append(buf, static_cast<size_t>(r));
        }
        std::string target;
        if (auto sp = request.find(' '); sp != std::string::npos)
            target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
        // "GET /a?b=1 HTTP/1.1" gives target "/a?b=1" and path "/a". Bodies are looked up by path,
        // while the record keeps the query.
        std::string path = target.substr(0, target.find('?'));
        std::string response;
        {
            // The response is copied under the lock and sent after it, so a slow client does not
            // hold up serve().
            std::lock_guard lock(mutex_);
            requests_.push_back(target);
            auto it = bodies_.find(path);
            if (it == bodies_.end()) {
                response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                           "\r\nConnection: close\r\n\r\n" + it->second;
            }
        }
        size_t done = 0;
        while (done < response.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE.
            ssize_t w = ::send(c, response.data() + done, response.size() - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(c);
    }
}

}  // namespace velmora::test
