// Accepting connections and answering HTTP requests: page files, command calls, and the
// hand-over of a channel socket request to the WebSocket session.
#include "server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "velmora/base/fd.h"

#include "../call_body.h"
#include "../core.h"
#include "../schemes.h"
#include "auth.h"
#include "http.h"
#include "session.h"
#include "ws_session.h"

namespace velmora::framework::loopback {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response json_response(bool ok, std::string body) {
    Response r;
    r.status = ok ? 200 : 400;
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = std::move(body);
    return r;
}

// Puts the bridge script ahead of every script of the document: right after the opening
// <head> tag, else at the very start.
std::string with_bridge(std::string html) {
    const std::string tag = "<script src=\"" + std::string(kBridgePath) + "\"></script>";
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
        if (html[i] != '<') continue;
        std::string name;
        for (std::size_t j = i + 1; j < html.size() && j < i + 6; ++j) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j])));
        }
        if (name.starts_with("head") && (name.size() < 5 || name[4] == '>' || name[4] == ' ')) {
            auto close = html.find('>', i);
            if (close != std::string::npos) at = close + 1;
            break;
        }
    }
    if (at == std::string::npos) at = 0;
    html.insert(at, tag);
    return html;
}

// Accepting backs off this long at first when it fails for lack of descriptors (or memory),
// doubling up to the maximum while it keeps failing.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);

bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// After a refusal the client may still be sending the body it announced. Reading (and
// dropping) a little of it for a moment lets the refusal arrive instead of being lost to a
// reset; nothing read here is kept.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);

asio::awaitable<void> linger_and_close(Connection& c) {
    asio::error_code ec;
    c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    c.arm(kLingerTime);
    char chunk[16384];
    std::size_t dropped = 0;
    while (!ec && dropped < kLingerBytes) {
        dropped += co_await c.socket.async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
    }
    c.close();
}

// Takes the connection out of the table when its session ends, however it ends.
struct TableEntry {
    ConnectionTable& table;
    Connection& connection;
    ~TableEntry() { table.remove(connection); }
};

}  // namespace

// The answer of one command call, handed from whichever thread answers to the session.
struct Server::PendingReply : std::enable_shared_from_this<Server::PendingReply> {
    explicit PendingReply(asio::any_io_executor executor) : timer(executor) {}
    // Answers once; later answers are dropped. False when it was answered before.
    bool answer(bool ok_, std::string body_) {
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            done = true;
            ok = ok_;
            body = std::move(body_);
        }
        asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
        return true;
    }
    std::mutex mutex;
    bool done = false;
    bool ok = false;
    std::string body;
    asio::steady_timer timer;
    const Connection* connection = nullptr;  // whose request this is; identity only
};

asio::awaitable<void> watchdog(std::shared_ptr<Connection> connection, asio::steady_timer& timer) {
    while (connection->socket.is_open()) {
        asio::error_code ec;
        co_await timer.async_wait(redirect_error(use_awaitable, ec));
        if (!connection->socket.is_open()) break;
        if (timer.expiry() <= asio::steady_timer::clock_type::now()) {
            connection->close();
            break;
        }
    }
}

struct Server::Impl {
    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self);
    static asio::awaitable<void> http_session(std::shared_ptr<Server> self, std::shared_ptr<Connection> c);
    static Response page_file(Server& self, const Request& request);
    // A file of the page that holds no secret (scripts, styles, fonts, images): served
    // without the token, since the page's own module and style loads cannot carry it.
    static bool open_asset(Server& self, const Request& request);
    static asio::awaitable<Response> command(Server& self, const Request& request, Connection& c);
    // What the head alone decides: a refusal, or nothing when the request may go on.
    static std::optional<Response> check_head(Server& self, const Request& request, Connection& c, bool& token_shown);
};

// The listener lives on a strand of its own: accepting and closing may come from any thread.
Server::Server(Core& core, asio::io_context& io) : core_(core), io_(io), acceptor_(asio::make_strand(io)) {}

ErrorOr<std::shared_ptr<Server>> Server::bind(Core& core, asio::io_context& io, std::uint16_t port) {
    std::shared_ptr<Server> server(new Server(core, io));
    server->token_ = make_token();
    if (server->token_.empty()) return fail("no random bytes for the access token");
    asio::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // Made here rather than by Asio so that it is close-on-exec from the start: a program the
    // host starts must never hold our listener.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    server->acceptor_.assign(endpoint.protocol(), fd.get(), ec);
    if (!ec) fd.release();  // the acceptor owns it now
    if (!ec) server->acceptor_.non_blocking(true, ec);
    if (!ec) server->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) server->acceptor_.bind(endpoint, ec);
    if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    server->port_ = server->acceptor_.local_endpoint().port();
    return server;
}

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

void Server::start() {
    asio::co_spawn(acceptor_.get_executor(), Impl::accept_loop(shared_from_this()), asio::detached);
}

void Server::stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        asio::error_code ignored;
        self->acceptor_.close(ignored);
    });
}

void Server::shut_down(std::chrono::steady_clock::time_point deadline) {
    stop();
    std::set<std::shared_ptr<PendingReply>> waiting;
    {
        std::lock_guard lock(pending_mutex_);
        ending_ = true;
        waiting.swap(pending_);
    }
    std::set<const Connection*> answering;
    for (const auto& pending : waiting) {
        answering.insert(pending->connection);
        pending->answer(false, json_text(kEndingText));
    }
    // Connections without a call to answer (idle ones, channel sockets) end now; those with
    // one end once its answer is written (every response is final from now on).
    for (const auto& c : connections_.all()) {
        if (!answering.contains(c.get())) Connection::close_later(c);
    }
    connections_.wait_empty(deadline);
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Server> self) {
    auto backoff = kAcceptBackoffFirst;
    asio::steady_timer pause(self->acceptor_.get_executor());
    while (self->acceptor_.is_open()) {
        asio::error_code ec;
        co_await self->acceptor_.async_wait(asio::socket_base::wait_read, redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) break;
        if (ec) {
            // The listener cannot be waited on just now; never retry at once.
            pause.expires_after(backoff);
            co_await pause.async_wait(redirect_error(use_awaitable, ec));
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
            continue;
        }
        for (;;) {
            // accept4 rather than Asio's accept: the socket is close-on-exec from its first moment.
            Fd fd(::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
                // Out of descriptors or memory: the waiting connection stays in the queue. Make
                // room by closing the oldest idle connection, and wait before trying again so
                // that the failure cannot spin.
                if (out_of_resources(error)) self->connections_.close_oldest_idle();
                pause.expires_after(backoff);
                co_await pause.async_wait(redirect_error(use_awaitable, ec));
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
                break;
            }
            backoff = kAcceptBackoffFirst;
            asio::ip::tcp::socket socket(asio::make_strand(self->io_));
            socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
            if (ec) continue;  // `fd` closes it
            fd.release();      // the socket owns it now
            auto connection = std::make_shared<Connection>(std::move(socket));
            if (!self->connections_.admit(connection)) {
                connection->close();  // every connection is busy: no room for another
                continue;
            }
            auto executor = connection->socket.get_executor();
            asio::co_spawn(executor, http_session(self, connection), asio::detached);
        }
    }
}

bool Server::Impl::open_asset(Server& self, const Request& request) {
    if (request.method != "GET") return false;
    if (request.path == kBridgePath) return true;
    const AssetTable* assets = self.core_.context().assets;
    const Asset* asset = assets ? assets->find(request.path) : nullptr;
    return asset && !asset->mime.starts_with("text/html");
}

std::optional<Response> Server::Impl::check_head(Server& self, const Request& request, Connection& c,
                                                 bool& token_shown) {
    auto refuse = [](int status, std::string text) {
        Response r = text_response(status, std::move(text));
        r.close = true;
        return r;
    };
    const bool open = open_asset(self, request);
    if (!authorise(request, self.token_, self.port_, !open)) return refuse(403, "Forbidden");
    token_shown = !open;
    const bool channels = request.path == "/ipc/channels";
    const bool call = !channels && request.path.starts_with("/ipc/");
    if (channels && request.method != "GET") return refuse(405, "the channel socket is opened with GET");
    if (call && request.method != "POST") return refuse(405, "commands are called with POST");
    if (!channels && !call && request.method != "GET") return refuse(405, "method not allowed");
    // Only a command call carries a body.
    if (!call && request.content_length > 0) return refuse(413, "this request takes no body");
    std::string page;
    if (channels) {
        if (auto it = request.query.find("page"); it != request.query.end()) page = page_id(&it->second);
    } else {
        page = page_id(request.header("x-velmora-page"));
    }
    if (!self.connections_.assign_page(c, page)) return refuse(503, "too many connections for this page");
    return std::nullopt;
}

asio::awaitable<void> Server::Impl::http_session(std::shared_ptr<Server> self, std::shared_ptr<Connection> c) {
    TableEntry entry{self->connections_, *c};
    auto executor = c->socket.get_executor();
    asio::co_spawn(executor, watchdog(c, c->deadline), asio::detached);
    std::string buffer;
    bool authorised = false;
    try {
        for (;;) {
            asio::error_code ec;
            // One deadline for the whole head: a connection that has not shown the token gets
            // little time, one that has may stay idle between its requests.
            c->arm(authorised ? kIdleDeadline : kFirstRequestDeadline);
            self->connections_.set_idle(*c, true);
            std::size_t head_size = co_await asio::async_read_until(
                c->socket, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n", redirect_error(use_awaitable, ec));
            self->connections_.set_idle(*c, false);
            if (ec) {
                if (ec == asio::error::not_found) {
                    auto r = text_response(431, "request head too large");
                    r.close = true;
                    std::string out = r.serialize();
                    c->arm(kWriteDeadline);
                    co_await asio::async_write(c->socket, asio::buffer(out), redirect_error(use_awaitable, ec));
                }
                break;
            }
            Request request;
            Response response;
            // Everything the head decides is decided before a byte of the body is read: a
            // refused request ends the connection with its body unread.
            bool token_shown = false;
            std::optional<Response> refusal;
            if (auto head_error = parse_head(std::string_view(buffer).substr(0, head_size - 4), request)) {
                refusal = text_response(head_error->status, head_error->reason);
                refusal->close = true;
            } else {
                refusal = check_head(*self, request, *c, token_shown);
            }
            if (refusal) {
                response = std::move(*refusal);
            } else {
                authorised = authorised || token_shown;
                if (request.content_length > 0) {
                    std::size_t have = buffer.size() - head_size;
                    if (have < request.content_length) {
                        c->arm(kBodyDeadline);
                        co_await asio::async_read(
                            c->socket, asio::dynamic_buffer(buffer, head_size + request.content_length),
                            asio::transfer_exactly(request.content_length - have), redirect_error(use_awaitable, ec));
                        if (ec) break;
                    }
                    request.body = buffer.substr(head_size, request.content_length);
                }
                buffer.erase(0, std::min(buffer.size(), head_size + request.content_length));
                if (request.path == "/ipc/channels") {
                    // The connection now belongs to the WebSocket session, or ends.
                    co_await run_websocket(c, request, self->hub_, std::move(buffer));
                    co_return;
                } else if (request.path.starts_with("/ipc/")) {
                    response = co_await command(*self, request, *c);
                } else {
                    response = page_file(*self, request);
                }
            }
            if (!request.keep_alive) response.close = true;
            {
                std::lock_guard lock(self->pending_mutex_);
                if (self->ending_) response.close = true;
            }
            std::string out = response.serialize();
            c->arm(kWriteDeadline);
            co_await asio::async_write(c->socket, asio::buffer(out), redirect_error(use_awaitable, ec));
            if (!ec && refusal && request.header("content-length")) {
                co_await linger_and_close(*c);
                break;
            }
            if (ec || response.close) break;
        }
    } catch (...) {
        // A session failure ends only this connection.
    }
    c->close();
}

Response Server::Impl::page_file(Server& self, const Request& request) {
    std::string path = request.path == "/" ? "/index.html" : request.path;
    Response r;
    if (path == kBridgePath) {
        r.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
        r.body = std::string(Core::bridge_script());
    } else {
        const AssetTable* assets = self.core_.context().assets;
        const Asset* asset = assets ? assets->find(path) : nullptr;
        if (!asset) return text_response(404, "not found");
        auto content = decompress(*asset);
        if (!content) return text_response(500, "damaged page file");
        r.headers.emplace_back("Content-Type", std::string(asset->mime));
        r.body = asset->mime.starts_with("text/html") ? with_bridge(std::move(*content)) : std::move(*content);
    }
    const std::string origin = "127.0.0.1:" + std::to_string(self.port_);
    r.headers.emplace_back("Content-Security-Policy", self.core_.page_csp({"http://" + origin, "ws://" + origin}));
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The page's address carries the token; it must not travel on as a referrer.
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
}

asio::awaitable<Response> Server::Impl::command(Server& self, const Request& request, Connection& c) {
    std::string name = request.path.substr(5);
    if (name.empty()) co_return text_response(404, "no command named");

    auto call = std::make_shared<Invocation>();
    call->command = name;
    const auto* type = request.header("content-type");
    if (type && type->starts_with("application/octet-stream")) {
        RawBody raw;
        raw.bytes.resize(request.body.size());
        if (!request.body.empty()) std::memcpy(raw.bytes.data(), request.body.data(), request.body.size());
        raw.headers = request.headers;
        call->payload = std::move(raw);
    } else {
        auto json = parse_call_body(request.body);
        if (!json) co_return json_response(false, json_text("the call's body is not valid JSON"));
        call->payload = std::move(*json);
    }

    auto pending = std::make_shared<PendingReply>(c.socket.get_executor());
    pending->timer.expires_at(asio::steady_timer::time_point::max());
    pending->connection = &c;
    {
        // Registered before the call leaves: the end of the program answers it from here.
        std::lock_guard lock(self.pending_mutex_);
        if (self.ending_) co_return json_response(false, json_text(kEndingText));
        self.pending_.insert(pending);
    }
    call->reply = Reply([pending](bool ok, nlohmann::ordered_json value) { pending->answer(ok, json_text(value)); },
                        [pending](std::string text) { pending->answer(true, std::move(text)); });
    std::string page = page_id(request.header("x-velmora-page"));
    std::weak_ptr<PageHub> hub = self.hub_;
    call->channel = [hub, page](const nlohmann::json& reference) -> ErrorOr<ChannelPtr> {
        auto id = parse_channel_reference(reference);
        if (!id) return std::unexpected(id.error());
        auto h = hub.lock();
        if (!h) return fail("the page's channels are closed");
        return h->channel(page, *id);
    };
    Core* core = &self.core_;
    core->post_ui([core, call] { core->dispatch(std::move(*call), CallOrigin{}); });

    c.arm(kReplyDeadline + 1min);
    auto deadline = asio::steady_timer::clock_type::now() + kReplyDeadline;
    for (;;) {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->done) break;
        }
        if (asio::steady_timer::clock_type::now() >= deadline) {
            pending->answer(false, json_text("the command did not answer in time"));
            break;
        }
        pending->timer.expires_at(deadline);
        asio::error_code ec;
        co_await pending->timer.async_wait(redirect_error(use_awaitable, ec));
    }
    {
        std::lock_guard lock(self.pending_mutex_);
        self.pending_.erase(pending);
    }
    std::lock_guard lock(pending->mutex);
    co_return json_response(pending->ok, std::move(pending->body));
}

}  // namespace velmora::framework::loopback
