#include "delay_proxy.h"

#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The benchmark leaves the proxy's CPU time out of the client's by this name.
void name_thread() { ::pthread_setname_np(::pthread_self(), kDelayProxyThread); }

// One direction: a reader stamps what arrives, a writer hands it on when it is due.
struct Direction {
    int from = -1, to = -1;
    std::chrono::milliseconds delay{};
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool ended = false;

    void read_loop() {
        std::string buffer(256 * 1024, '\0');
        for (;;) {
            const auto n = ::recv(from, buffer.data(), buffer.size(), 0);
            std::lock_guard lock(mutex);
            if (n <= 0) {
                ended = true;
                cv.notify_all();
                return;
            }
            queue.emplace_back(Clock::now() + delay, buffer.substr(0, static_cast<std::size_t>(n)));
            cv.notify_all();
        }
    }

    void write_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return ended || !queue.empty(); });
            if (queue.empty()) break;
            const auto due = queue.front().first;
            if (Clock::now() < due) {
                cv.wait_until(lock, due);
                continue;
            }
            auto bytes = std::move(queue.front().second);
            queue.pop_front();
            lock.unlock();
            std::size_t at = 0;
            while (at < bytes.size()) {
                const auto n = ::send(to, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::shutdown(from, SHUT_RDWR);
                    return;
                }
                at += static_cast<std::size_t>(n);
            }
            lock.lock();
        }
        ::shutdown(to, SHUT_WR);
    }
};

}  // namespace

struct DelayProxy::State {
    int listener = -1;
    std::uint16_t port = 0;
    std::uint16_t target = 0;
    std::chrono::milliseconds delay{};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<int> sockets;
    std::vector<std::unique_ptr<Direction>> directions;
    std::vector<std::thread> threads;
    std::thread acceptor;

    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stopping) return;
                continue;
            }
            const int server = testing::connect_loopback(target);
            if (server < 0) {
                ::close(client);
                continue;
            }
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            sockets.push_back(client);
            sockets.push_back(server);
            for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
                auto d = std::make_unique<Direction>();
                d->from = from;
                d->to = to;
                d->delay = delay;
                threads.emplace_back([p = d.get()] {
                    name_thread();
                    p->read_loop();
                });
                threads.emplace_back([p = d.get()] {
                    name_thread();
                    p->write_loop();
                });
                directions.push_back(std::move(d));
            }
        }
    }
};

std::unique_ptr<DelayProxy> DelayProxy::start(std::uint16_t target_port, std::chrono::milliseconds one_way) {
    std::unique_ptr<DelayProxy> proxy(new DelayProxy());
    auto s = std::make_shared<State>();
    s->target = target_port;
    s->delay = one_way;
    s->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->listener, 16) != 0 ||
        ::getsockname(s->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s->listener);
        return nullptr;
    }
    s->port = ntohs(a.sin_port);
    s->acceptor = std::thread([p = s.get()] {
        name_thread();
        p->accept_loop();
    });
    proxy->state_ = std::move(s);
    return proxy;
}

DelayProxy::~DelayProxy() {
    auto& s = *state_;
    s.stopping = true;
    ::shutdown(s.listener, SHUT_RDWR);
    s.acceptor.join();
    ::close(s.listener);
    {
        std::lock_guard lock(s.mutex);
        for (int fd : s.sockets) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : s.threads) t.join();
    for (int fd : s.sockets) ::close(fd);
}

std::uint16_t DelayProxy::port() const { return state_->port; }

}  // namespace velmora::bench
