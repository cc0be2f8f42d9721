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

#include <mutex>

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

// The answer of one command call, handed from whichever thread answers to the session.
struct PendingReply {
    explicit PendingReply(asio::any_io_executor executor) : timer(executor) {}
    std::mutex mutex;
    bool done = false;
    bool ok = false;
    std::string body;
    asio::steady_timer timer;
};

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

}  // namespace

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
    static Response page_file(Server& self, const Request& request, bool set_cookie);
    static asio::awaitable<Response> command(Server& self, const Request& request, Connection& c);
};

// The listener lives on a strand of its own: accepting and closing may come from any thread.
Server::Server(Core& core, asio::io_context& io) : core_(core), io_(io), acceptor_(asio::make_strand(io)) {}

ErrorOr<std::shared_ptr<Server>> Server::bind(Core& core, asio::io_context& io, std::uint16_t port) {
    std::shared_ptr<Server> server(new Server(core, io));
    server->token_ = make_token();
    if (server->token_.empty()) return fail("no random bytes for the access token");
    asio::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    server->acceptor_.open(endpoint.protocol(), ec);
    if (!ec) server->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) server->acceptor_.bind(endpoint, ec);
    if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    server->port_ = server->acceptor_.local_endpoint().port();
    return server;
}

std::string Server::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void Server::start() {
    asio::co_spawn(acceptor_.get_executor(), Impl::accept_loop(shared_from_this()), asio::detached);
}

void Server::stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        asio::error_code ignored;
        self->acceptor_.close(ignored);
    });
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Server> self) {
    while (self->acceptor_.is_open()) {
        asio::error_code ec;
        asio::ip::tcp::socket socket(asio::make_strand(self->io_));
        co_await self->acceptor_.async_accept(socket, redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) break;
            continue;  // a failed accept (e.g. out of descriptors) must not end the listener
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        auto executor = connection->socket.get_executor();
        asio::co_spawn(executor, http_session(self, connection), asio::detached);
    }
}

asio::awaitable<void> Server::Impl::http_session(std::shared_ptr<Server> self, std::shared_ptr<Connection> c) {
    auto executor = c->socket.get_executor();
    asio::co_spawn(executor, watchdog(c, c->deadline), asio::detached);
    std::string buffer;
    bool first = true;
    try {
        for (;;) {
            asio::error_code ec;
            c->arm(first ? kFirstRequestDeadline : kIdleDeadline);
            first = false;
            std::size_t head_size = co_await asio::async_read_until(
                c->socket, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n",
                redirect_error(use_awaitable, ec));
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
            auto head_error = parse_head(std::string_view(buffer).substr(0, head_size - 4), request);
            if (!head_error && request.content_length > 0) {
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

            Response response;
            if (head_error) {
                response = text_response(head_error->status, head_error->reason);
                response.close = true;
            } else {
                AuthResult auth = authorise(request, self->token_, self->port_);
                if (!auth.allowed) {
                    response = text_response(403, "Forbidden");
                    response.close = true;
                } else if (request.path == "/ipc/channels") {
                    if (request.method != "GET") {
                        response = text_response(405, "the channel socket is opened with GET");
                    } else {
                        // The connection now belongs to the WebSocket session, or ends.
                        co_await run_websocket(c, request, self->hub_, std::move(buffer));
                        co_return;
                    }
                } else if (request.path.starts_with("/ipc/")) {
                    if (request.method != "POST") {
                        response = text_response(405, "commands are called with POST");
                    } else {
                        response = co_await command(*self, request, *c);
                    }
                } else if (request.method == "GET") {
                    response = page_file(*self, request, auth.token_in_query);
                } else {
                    response = text_response(405, "method not allowed");
                }
            }
            if (!request.keep_alive) response.close = true;
            std::string out = response.serialize();
            c->arm(kWriteDeadline);
            co_await asio::async_write(c->socket, asio::buffer(out), redirect_error(use_awaitable, ec));
            if (ec || response.close) break;
        }
    } catch (...) {
        // A session failure ends only this connection.
    }
    c->close();
}

Response Server::Impl::page_file(Server& self, const Request& request, bool set_cookie) {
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
    r.headers.emplace_back("Content-Security-Policy",
                           self.core_.page_csp({"http://" + origin, "ws://" + origin}));
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The page's address carries the token; it must not travel on as a referrer.
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    if (set_cookie) {
        r.headers.emplace_back("Set-Cookie", std::string(kTokenCookie) + "=" + self.token_ +
                                                 "; Path=/; HttpOnly; SameSite=Strict");
    }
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
    call->reply = Reply([pending](bool ok, nlohmann::json value) {
        {
            std::lock_guard lock(pending->mutex);
            pending->done = true;
            pending->ok = ok;
            pending->body = json_text(value);
        }
        asio::post(pending->timer.get_executor(), [pending] { pending->timer.cancel(); });
    });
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
            if (pending->done) co_return json_response(pending->ok, std::move(pending->body));
        }
        if (asio::steady_timer::clock_type::now() >= deadline) {
            co_return json_response(false, json_text("the command did not answer in time"));
        }
        pending->timer.expires_at(deadline);
        asio::error_code ec;
        co_await pending->timer.async_wait(redirect_error(use_awaitable, ec));
    }
}

}  // namespace velmora::framework::loopback
