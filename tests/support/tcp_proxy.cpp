#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <string>
#include <vector>

namespace velmora::testing {

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a reset, so the peer sees the line break off rather than an orderly end.
void close_reset(int fd) {
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Finds where the client's stream reaches `point`: the offset after which nothing more
// may pass, or npos while the stream is not that far yet.
std::size_t boundary_of(const std::string& stream, CutPoint point) {
    constexpr auto npos = std::string::npos;
    if (point == CutPoint::on_connect) return 0;
    auto eol = stream.find('\n');
    if (eol == npos) return npos;
    std::size_t pos = eol + 1;
    if (point == CutPoint::after_version) return pos;
    // Cleartext binary packets: uint32 length, padding length, payload (type first).
    while (stream.size() >= pos + 6) {
        auto b = reinterpret_cast<const unsigned char*>(stream.data() + pos);
        std::size_t len = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
        if (len > 65536) return pos;  // not a cleartext packet: cut here
        if (stream.size() < pos + 4 + len) return npos;
        const unsigned char type = b[5];
        pos += 4 + len;
        if (type == 21) return pos;  // SSH_MSG_NEWKEYS
    }
    return npos;
}

}  // namespace

struct TcpProxy::State {
    struct Pair {
        int client = -1;
        int server = -1;
        std::string to_server;  // read from the client, not yet written
        std::string to_client;
        CutPoint cut = CutPoint::never;
        bool freeze_instead = false;  // at `cut`, stop moving rather than cut
        bool stopped = false;         // frozen at its cut point
        std::string seen;             // the client's stream so far, while a cut point is pending
        std::size_t passed = 0;       // bytes of `seen` already forwarded
        bool dead = false;
    };
    std::uint16_t target = 0;
    int listen_fd = -1;
    int wake_r = -1, wake_w = -1;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool frozen = false;
    bool stop = false;
    bool cut_now = false;
    CutPoint cut_point = CutPoint::never;
    bool freeze_instead = false;
    std::size_t accepted = 0, open = 0, auto_cuts = 0;
    std::list<Pair> pairs;  // owned by the proxy thread
};

std::unique_ptr<TcpProxy> TcpProxy::start(std::uint16_t target_port) {
    std::unique_ptr<TcpProxy> proxy(new TcpProxy());
    auto& s = *(proxy->state_ = std::make_unique<State>());
    s.target = target_port;
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.listen_fd, 64) != 0 ||
        ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        ::close(s.listen_fd);
        return nullptr;
    }
    set_nonblocking(s.listen_fd);
    proxy->port_ = ntohs(a.sin_port);
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(s.listen_fd);
        return nullptr;
    }
    s.wake_r = p[0];
    s.wake_w = p[1];
    proxy->thread_ = std::thread([raw = proxy.get()] { raw->run(); });
    return proxy;
}

TcpProxy::~TcpProxy() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& p : state_->pairs) {
        close_reset(p.client);
        close_reset(p.server);
    }
    ::close(state_->listen_fd);
    ::close(state_->wake_r);
    ::close(state_->wake_w);
}

void TcpProxy::wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(state_->wake_w, &c, 1);
}

void TcpProxy::freeze() {
    {
        std::lock_guard lock(state_->mutex);
        state_->frozen = true;
    }
    wake();
}

void TcpProxy::resume() {
    {
        std::lock_guard lock(state_->mutex);
        state_->frozen = false;
    }
    wake();
}

void TcpProxy::cut() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cut_now = true;
    }
    wake();
    // Returns once the cut is done, so a caller can rely on it.
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->cut_now || state_->stop; });
}

void TcpProxy::cut_at(CutPoint point) {
    std::lock_guard lock(state_->mutex);
    state_->cut_point = point;
    state_->freeze_instead = false;
}

void TcpProxy::freeze_at(CutPoint point) {
    std::lock_guard lock(state_->mutex);
    state_->cut_point = point;
    state_->freeze_instead = true;
}

std::size_t TcpProxy::accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t TcpProxy::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::size_t TcpProxy::auto_cuts() const {
    std::lock_guard lock(state_->mutex);
    return state_->auto_cuts;
}

bool TcpProxy::wait_open(std::size_t open, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->open == open; });
}

void TcpProxy::run() {
    auto& s = *state_;
    using Pair = State::Pair;
    auto kill = [&](Pair& p) {
        close_reset(p.client);
        close_reset(p.server);
        p.client = p.server = -1;
        p.dead = true;
    };
    // Moves bytes read from the client towards the server, honouring a pending cut point.
    auto from_client = [&](Pair& p, const char* data, std::size_t n) {
        if (p.cut == CutPoint::never) {
            p.to_server.append(data, n);
            return;
        }
        p.seen.append(data, n);
        auto boundary = boundary_of(p.seen, p.cut);
        auto limit = boundary == std::string::npos ? p.seen.size() : boundary;
        if (limit > p.passed) {
            p.to_server.append(p.seen, p.passed, limit - p.passed);
            p.passed = limit;
        }
        if (boundary != std::string::npos && p.seen.size() > boundary) {
            {
                // Counted before the client can notice, so a test that saw its connect
                // fail also sees the count.
                std::lock_guard lock(s.mutex);
                ++s.auto_cuts;
            }
            if (p.freeze_instead) {
                p.stopped = true;
                p.cut = CutPoint::never;
            } else {
                kill(p);
            }
        }
    };
    for (;;) {
        bool frozen, cut_now;
        CutPoint cut_point;
        {
            std::lock_guard lock(s.mutex);
            if (s.stop) break;
            frozen = s.frozen;
            cut_now = s.cut_now;
            cut_point = s.cut_point;
        }
        if (cut_now) {
            for (auto& p : s.pairs) kill(p);
        }
        s.pairs.remove_if([](const Pair& p) { return p.dead; });
        {
            std::lock_guard lock(s.mutex);
            s.open = s.pairs.size();
            if (cut_now) s.cut_now = false;
        }
        s.cv.notify_all();

        std::vector<pollfd> fds{{s.wake_r, POLLIN, 0}, {s.listen_fd, POLLIN, 0}};
        std::vector<Pair*> owners{nullptr, nullptr};
        if (!frozen) {
            for (auto& p : s.pairs) {
                // A pair stopped at its point still delivers what it let through.
                short cin = p.to_server.empty() && !p.stopped ? POLLIN : 0;
                short sin = p.to_client.empty() && !p.stopped ? POLLIN : 0;
                fds.push_back({p.client, short(cin | (p.to_client.empty() ? 0 : POLLOUT)), 0});
                owners.push_back(&p);
                fds.push_back({p.server, short(sin | (p.to_server.empty() ? 0 : POLLOUT)), 0});
                owners.push_back(&p);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char buf[64];
            while (::read(s.wake_r, buf, sizeof buf) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int c = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                Pair p;
                p.client = c;
                {
                    std::lock_guard lock(s.mutex);
                    ++s.accepted;
                    cut_point = s.cut_point;
                    p.freeze_instead = s.freeze_instead;
                }
                p.cut = cut_point;
                if (cut_point == CutPoint::on_connect && !p.freeze_instead) {
                    {
                        std::lock_guard lock(s.mutex);
                        ++s.auto_cuts;
                    }
                    close_reset(c);
                    continue;
                }
                p.server = connect_loopback(s.target);
                if (p.server < 0) {
                    close_reset(c);
                    continue;
                }
                set_nonblocking(p.client);
                set_nonblocking(p.server);
                if (cut_point == CutPoint::on_connect) {
                    p.stopped = true;
                    std::lock_guard lock(s.mutex);
                    ++s.auto_cuts;
                }
                s.pairs.push_back(std::move(p));
            }
        }
        char buf[65536];
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Pair& p = *owners[i];
            if (p.dead || !fds[i].revents) continue;
            const bool is_client = fds[i].fd == p.client;
            std::string& out = is_client ? p.to_client : p.to_server;
            if ((fds[i].revents & POLLOUT) && !out.empty()) {
                auto n = ::send(fds[i].fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (n > 0) out.erase(0, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN) {
                    kill(p);
                    continue;
                }
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    if (is_client) from_client(p, buf, static_cast<std::size_t>(n));
                    else p.to_client.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    // One side ended in order: pass what it sent and its end on.
                    const int other = is_client ? p.server : p.client;
                    std::string& rest = is_client ? p.to_server : p.to_client;
                    ::fcntl(other, F_SETFL, ::fcntl(other, F_GETFL) & ~O_NONBLOCK);
                    if (!rest.empty()) ::send(other, rest.data(), rest.size(), MSG_NOSIGNAL);
                    ::shutdown(other, SHUT_WR);
                    ::close(p.client);
                    ::close(p.server);
                    p.client = p.server = -1;
                    p.dead = true;
                } else if (errno != EAGAIN) {
                    kill(p);
                }
            }
        }
    }
    std::lock_guard lock(s.mutex);
    s.stop = true;
    s.cv.notify_all();
}

}  // namespace velmora::testing
