/*
 * Lets the first copy of a program own a socket and makes later copies send it their arguments and
 * working folder. With a runtime folder the flock decides who owns the name; with an abstract name
 * a successful bind does. acquire either becomes the owner or runs hand_over, which sends one JSON
 * object and closes its sending side. The owner accepts nothing until listen installs the GLib
 * watch; from then on on_accept registers clients, on_client gathers their bytes and deliver calls
 * the handler.
 */
#include "plugins/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "velmora/base/fd.h"

namespace velmora::framework::plugins {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

struct Address {
    sockaddr_un addr{};
    socklen_t len = 0;
    std::string path;  // empty for an abstract name
};

Address make_address(std::string_view identifier) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string name;
    if (run && *run) {
        a.path = std::string(run) + "/" + std::string(identifier) + ".instance";
        name = a.path;
    } else {
        // Abstract names are shared by every user of the network namespace: the user id in
        // the name keeps users apart, the peer check keeps them from answering each other.
        name = std::string(1, '\0') + std::string(identifier) + ".instance." + std::to_string(::getuid());
    }
    name = name.substr(0, sizeof(a.addr.sun_path) - 1);
    std::memcpy(a.addr.sun_path, name.data(), name.size());
    // A path is counted with its terminating nul. An abstract name is not, because each byte
    // within the length belongs to the name. "/run/user/1000/app.instance" has 27 characters, so
    // with the 2-byte family field the length is 30.
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (a.path.empty() ? 0 : 1));
    return a;
}

bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

Error os_fail(const char* what) { return Error{std::string("single instance: ") + what + ": " + std::strerror(errno)}; }

// Tries to reach a running owner and hand this start over. True when it was handed over.
bool hand_over(const Address& address) {
    // Fifty tries, 100 ms apart, give an owner about five seconds to get from taking the lock to
    // listening.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return false;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
            // The owner may hold the lock but not be listening yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!peer_is_same_user(fd.get())) return false;
        nlohmann::json msg = {{"args", own_arguments()}, {"cwd", own_working_folder()}};
        // Arguments and folder names need not be valid UTF-8. The replace handler substitutes the
        // bad bytes, where the default one would throw.
        std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t w = ::send(fd.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        ::shutdown(fd.get(), SHUT_WR);
        // Wait for the owner's acknowledgement (it closes after running its callback), so
        // that the hand-over has happened when this copy ends.
        pollfd p{fd.get(), POLLIN, 0};
        char buf[16];
        // The owner's close ends this loop, and so do ten seconds without data. Both count as
        // handed over, since the whole message has been written by then.
        while (::poll(&p, 1, 10000) > 0) {
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
        }
        return true;
    }
    return false;
}

}  // namespace

struct SingleInstance::Impl {
    Fd lock;
    Fd listener;
    std::string socket_path;
    guint watch = 0;
    Handler handler;
    struct Client {
        Fd fd;
        std::string data;
        guint watch = 0;
    };
    // Keyed by descriptor. Each entry owns its descriptor, so erasing the entry closes the
    // connection, which is what the waiting sender looks for.
    std::map<int, Client> clients;

    // This body runs before the members are destroyed: the watches go while their descriptors are
    // still open, and the socket file is removed while the flock is still held, so it cannot yet
    // be the next owner's.
    ~Impl() {
        for (auto& [fd, c] : clients)
            if (c.watch) g_source_remove(c.watch);
        if (watch) g_source_remove(watch);
        if (!socket_path.empty()) ::unlink(socket_path.c_str());
    }

    static gboolean on_accept(gint, GIOCondition, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        while (true) {
            int c = ::accept4(self->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            Fd fd(c);
            // Leaving the iteration drops `fd`, which closes the refused connection before a
            // client entry or watch exists for it.
            if (!peer_is_same_user(c)) continue;
            Client& client = self->clients[c];
            client.fd = std::move(fd);
            client.watch = g_unix_fd_add(c, G_IO_IN, &Impl::on_client, self);
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_client(gint fd, GIOCondition, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        auto it = self->clients.find(fd);
        if (it == self->clients.end()) return G_SOURCE_REMOVE;
        Client& client = it->second;
        char buf[4096];
        while (true) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                client.data.append(buf, static_cast<std::size_t>(r));
                if (client.data.size() > kMaxMessage) break;  // drop oversized hand-overs
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            // No more bytes for now: what has arrived stays in `client.data` until the next
            // wake-up. Only the end of the stream, not a pause, marks the message as complete.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            if (r == 0) self->deliver(client.data);
            break;
        }
        // Answer (the acknowledgement is the close) and forget the client.
        ::send(fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
        client.watch = 0;
        self->clients.erase(it);
        return G_SOURCE_REMOVE;
    }

    void deliver(const std::string& data) {
        // With exceptions switched off, malformed JSON comes back as a discarded value. That is
        // not an object, so the message is dropped without calling the handler.
        auto msg = nlohmann::json::parse(data, nullptr, false);
        if (!msg.is_object()) return;
        std::vector<std::string> args;
        if (auto a = msg.find("args"); a != msg.end() && a->is_array())
            for (const auto& v : *a)
                if (v.is_string()) args.push_back(v.get<std::string>());
        std::string cwd;
        if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) cwd = c->get<std::string>();
        if (handler) handler(std::move(args), std::move(cwd));
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

ErrorOr<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string_view identifier) {
    Address address = make_address(identifier);
    auto impl = std::make_unique<Impl>();
    if (!address.path.empty()) {
        std::string lock_path = address.path + ".lock";
        // An flock belongs to the open file, which a child program could inherit and keep locked
        // after this process has ended; O_CLOEXEC prevents that. O_NOFOLLOW refuses a link in
        // place of the lock file.
        impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!impl->lock) return std::unexpected(os_fail("lock file"));
        // The kernel releases the lock when its holder ends, however that happens, so a lock file
        // left on disk blocks nobody. Holding the lock is also what permits removing the old
        // socket below.
        if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return std::unexpected(os_fail("lock"));
            if (hand_over(address)) return std::unique_ptr<SingleInstance>();
            return fail("single instance: the running copy does not answer");
        }
        ::unlink(address.path.c_str());  // left behind by a copy that ended abnormally
    }
    impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl->listener) return std::unexpected(os_fail("socket"));
    if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
        // For an abstract name this is the sign of a running owner. For a path the lock has
        // already settled that, so the same error is a plain failure.
        if (errno == EADDRINUSE && address.path.empty()) {
            if (hand_over(address)) return std::unique_ptr<SingleInstance>();
            return fail("single instance: the running copy does not answer");
        }
        return std::unexpected(os_fail("bind"));
    }
    // Set only once bind has succeeded. Until then the destructor has no path to unlink, so a copy
    // that hands over leaves the owner's socket file in place.
    impl->socket_path = address.path;
    if (::listen(impl->listener.get(), 16) != 0) return std::unexpected(os_fail("listen"));
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::listen(Handler handler) {
    impl_->handler = std::move(handler);
    // A later call replaces the handler and keeps the one watch. The watch holds a bare pointer to
    // the Impl, whose destructor removes it.
    if (!impl_->watch) impl_->watch = g_unix_fd_add(impl_->listener.get(), G_IO_IN, &Impl::on_accept, impl_.get());
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        // Each argument ends in a nul, so "app", nul, nul, "x", nul gives "app", "" and "x": empty
        // arguments survive and the last nul adds none.
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string own_working_folder() {
    std::string buf(4096, '\0');
    // A failure, such as a folder that has been deleted or a path too long for the buffer, yields
    // an empty string.
    if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

}  // namespace velmora::framework::plugins
