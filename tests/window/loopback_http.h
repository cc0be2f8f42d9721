#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: serves fixed bodies by path, one
// connection at a time, on a thread of its own. Requests for unknown paths get 404.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class LoopbackHttp {
public:
    LoopbackHttp();
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    void serve(const std::string& path, std::string body);
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // Request targets (path and query) seen so far, in order.
    std::vector<std::string> requests() const;

private:
    void loop();
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace velmora::test
