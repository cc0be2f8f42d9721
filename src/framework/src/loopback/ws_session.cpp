#include "ws_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "websocket.h"

namespace velmora::framework::loopback {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

// The socket's outgoing queue. push() is called from any thread; the writer drains it on the
// connection's strand. Bytes count against the bound until they are written, so a page that
// stops reading holds at most kMaxQueuedBytes of ours before its socket is dropped.
class Outbox final : public FrameSink, public std::enable_shared_from_this<Outbox> {
public:
    // Room for everything a page's waiting messages may hold, plus a little.
    static constexpr std::size_t kMaxQueuedBytes = PageHub::kPendingBytesPerPage + 1024 * 1024;

    Outbox(asio::any_io_executor executor, std::weak_ptr<Connection> connection)
        : wake_(executor), connection_(std::move(connection)) {
        wake_.expires_at(asio::steady_timer::time_point::max());
    }

    bool push(std::string frame) override { return enqueue(std::move(frame), false); }

    // Queues the socket's last frame (a close frame): nothing queued later is sent.
    void push_final(std::string frame) { enqueue(std::move(frame), true); }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        notify();
    }

    // Takes everything queued; `closed` tells whether the outbox was closed.
    std::deque<std::string> take(bool& closed) {
        std::lock_guard lock(mutex_);
        std::deque<std::string> out;
        out.swap(queue_);
        wake_pending_ = false;
        closed = closed_;
        return out;
    }

    // The writer has written `n` bytes taken earlier.
    void sent(std::size_t n) {
        std::lock_guard lock(mutex_);
        bytes_ -= std::min(bytes_, n);
    }

    asio::steady_timer& wake() { return wake_; }

private:
    bool enqueue(std::string frame, bool final) {
        bool overflowed = false;
        bool wake = false;
        bool accepted = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            if (!final && bytes_ + frame.size() > kMaxQueuedBytes) {
                closed_ = true;
                wake = true;
                overflowed = true;
            } else {
                bytes_ += frame.size();
                queue_.push_back(std::move(frame));
                accepted = true;
                closed_ = final;
                // One wake-up per batch: the writer takes everything queued when it runs.
                wake = !wake_pending_ || final;
                wake_pending_ = true;
            }
        }
        if (overflowed) {
            // The page stopped reading: the writer may be stuck on a full socket, so the
            // connection is closed at once rather than after the write deadline.
            asio::post(wake_.get_executor(), [connection = connection_] {
                if (auto c = connection.lock()) c->close();
            });
        }
        if (wake) notify();
        return accepted;
    }

    void notify() {
        // Callers hold the outbox (the hub through its lock, the reader through its reference).
        asio::post(wake_.get_executor(), [self = weak_from_this()] {
            if (auto outbox = self.lock()) outbox->wake_.cancel();
        });
    }

    std::mutex mutex_;
    std::deque<std::string> queue_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool wake_pending_ = false;
    asio::steady_timer wake_;
    std::weak_ptr<Connection> connection_;
};

// Reads the page's frames: pings are answered, a close is echoed, and a frame that breaks the
// protocol fails the connection with the matching close status. Either way the close frame is
// the last one queued, and the writer ends the connection after sending it.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> c, std::shared_ptr<Outbox> outbox, std::string buffer,
                                std::shared_ptr<asio::steady_timer> silence) {
    ClientFrameReader reader;
    try {
        for (;;) {
            Frame frame;
            auto result = reader.take(buffer, frame);
            if (result == ParseResult::error) {
                outbox->push_final(encode_close(reader.close_code()));
                co_return;
            }
            if (result == ParseResult::frame) {
                silence->expires_after(kSocketSilenceDeadline);
                if (frame.opcode == Opcode::close) {
                    outbox->push_final(encode_frame(Opcode::close, frame.payload.substr(0, 2)));
                    co_return;
                }
                if (frame.opcode == Opcode::ping) outbox->push(encode_frame(Opcode::pong, frame.payload));
                // Text, binary and pong frames from the page carry nothing for the backend.
                continue;
            }
            // The buffer holds at most one unfinished frame (its size checked from its header)
            // plus one chunk.
            char chunk[16384];
            asio::error_code ec;
            silence->expires_after(kSocketSilenceDeadline);
            std::size_t n = co_await c->socket.async_read_some(asio::buffer(chunk), redirect_error(use_awaitable, ec));
            if (ec) break;
            buffer.append(chunk, n);
        }
    } catch (...) {
    }
    outbox->close();
}

}  // namespace

asio::awaitable<void> run_websocket(std::shared_ptr<Connection> c, const Request& request, std::shared_ptr<PageHub> hub,
                                    std::string leftover) {
    asio::error_code ec;
    const auto* upgrade = request.header("upgrade");
    const auto* key = request.header("sec-websocket-key");
    const auto* version = request.header("sec-websocket-version");
    if (!upgrade || lower(*upgrade) != "websocket" || !key || key->empty() || !version || *version != "13") {
        auto r = text_response(426, "a WebSocket handshake is expected here");
        r.headers.emplace_back("Sec-WebSocket-Version", "13");
        r.close = true;
        std::string out = r.serialize();
        c->arm(kWriteDeadline);
        co_await asio::async_write(c->socket, asio::buffer(out), redirect_error(use_awaitable, ec));
        c->close();
        co_return;
    }
    Response r;
    r.status = 101;
    r.headers.emplace_back("Upgrade", "websocket");
    r.headers.emplace_back("Connection", "Upgrade");
    r.headers.emplace_back("Sec-WebSocket-Accept", websocket_accept(*key));
    std::string handshake = r.serialize();
    c->arm(kWriteDeadline);
    co_await asio::async_write(c->socket, asio::buffer(handshake), redirect_error(use_awaitable, ec));
    if (ec) {
        c->close();
        co_return;
    }

    auto executor = c->socket.get_executor();
    auto outbox = std::make_shared<Outbox>(executor, c);
    std::string page;
    if (auto it = request.query.find("page"); it != request.query.end()) page = page_id(&it->second);

    // Reads have their own deadline: the page must answer our pings.
    auto silence = std::make_shared<asio::steady_timer>(executor);
    silence->expires_after(kSocketSilenceDeadline);
    asio::co_spawn(executor, watchdog(c, *silence), [silence](std::exception_ptr) {});
    asio::co_spawn(executor, read_loop(c, outbox, std::move(leftover), silence), asio::detached);

    c->disarm();
    hub->attach(page, outbox);
    try {
        for (;;) {
            bool closed = false;
            auto frames = outbox->take(closed);
            if (frames.empty()) {
                if (closed) break;
                auto& wake = outbox->wake();
                wake.expires_after(kPingInterval);
                co_await wake.async_wait(redirect_error(use_awaitable, ec));
                if (!ec) frames.push_back(encode_frame(Opcode::ping, {}));  // idle: keep it alive
                else continue;
            }
            for (auto& frame : frames) {
                c->arm(kWriteDeadline);
                co_await asio::async_write(c->socket, asio::buffer(frame), redirect_error(use_awaitable, ec));
                if (ec) break;
                outbox->sent(frame.size());
            }
            c->disarm();
            if (ec) break;
            if (closed) break;
        }
    } catch (...) {
    }
    hub->detach(page, outbox.get());
    outbox->close();
    c->close();
    silence->cancel();
}

}  // namespace velmora::framework::loopback
