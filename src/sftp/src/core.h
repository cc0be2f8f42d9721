#pragma once
// The SFTP client's core, shared by the session's requests and the open files: one strand
// holds the request table, the write queue and the framer; the reader and writer are
// chains of completion handlers bound to it. Everything here runs on that strand.
#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "velmora/sftp/session.h"

namespace velmora::sftp {

// An answer body after its request id. A DATA answer to a request that named a
// destination carries no body: its content went straight there (`data_len` bytes).
struct Answer {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> body;
    std::size_t data_len = 0;
};

struct Pending {
    explicit Pending(const asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
    asio::steady_timer timer;
    std::optional<Result<Answer>> result;
    std::chrono::steady_clock::time_point sent;
    // Where the content of a DATA answer goes (a READ of a file), and how much fits.
    std::uint8_t* dest = nullptr;
    std::size_t dest_cap = 0;
    // An OPEN or OPENDIR: its answer may be a handle the server holds open.
    bool opens_handle = false;
};

inline SftpError malformed() { return SftpError::other(kMalformed); }
struct SftpSession::Core : std::enable_shared_from_this<SftpSession::Core> {
    Core(const asio::any_io_executor& ex, std::unique_ptr<ByteStream> s, ClientSettings cs, std::shared_ptr<void> k)
        : keep(std::move(k)),
          strand(asio::make_strand(ex)),
          stream(std::move(s)),
          settings(cs),
          timeout(cs.opening_timeout) {}

    // First, so it goes last: the thread of the executor outlives everything bound to it.
    std::shared_ptr<void> keep;
    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<ByteStream> stream;
    ClientSettings settings;
    std::chrono::milliseconds timeout;
    Framer framer;
    static constexpr std::size_t kReadChunk = 256 * 1024;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
    // Requests given up before their answer came (a cancel, a request sent unawaited, READs
    // behind a short answer), each with whether it opens a handle: their answers are
    // dropped when they come, a late handle closed at once so it does not stay open on the
    // server. An answer to an id neither pending nor here (never asked, or answered
    // already) means the server mixes its answers up, and the session ends. Bounded for a
    // server that never answers them: the oldest is forgotten first (its answer, should it
    // still come, then ends the session, costing one command).
    std::map<std::uint32_t, bool> given_up;
    static constexpr std::size_t kMaxGivenUp = 16'384;
    // False once the session has ended or is about to (read from any thread): its holder
    // drops it and opens a new one.
    std::atomic<bool> usable{true};
    std::shared_ptr<Pending> version_waiter;
    bool first_packet_seen = false;
    std::uint32_t next_id = 1;
    std::deque<std::string> out;
    bool writing = false;
    bool ended = false;
    SftpExtensions extensions;
    std::uint32_t packet_cap = kDefaultPacketCap;
    std::atomic<std::uint64_t> open_handles{0};  // counted by callers off the strand

    void read_more() {
        if (ended) return;
        // The stream's handlers are plain functions (no associated executor): each
        // completion is posted to the strand explicitly.
        // Straight into the framer: a packet's bytes are copied once, from there to
        // where its answer is awaited.
        auto room = framer.prepare(kReadChunk);
        stream->async_read_some(asio::buffer(room.data(), room.size()),
                                [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                    asio::post(self->strand, [self, ec, n] { self->on_read(ec, n); });
                                });
    }

    void on_read(std::error_code ec, std::size_t n) {
        if (ended) return;
        if (ec) return end();
        framer.commit(n);
        while (!ended) {
            auto packet = framer.next();
            if (!packet) break;
            deliver(*packet);
        }
        if (ended) return;
        // The length field cannot be trusted, so neither can anything after it.
        if (framer.broken()) return end(SftpError::too_large(kAnswerTooLarge));
        read_more();
    }

    void deliver(const Packet& packet) {
        if (!first_packet_seen) {
            first_packet_seen = true;
            if (version_waiter) {
                if (packet.type == kVersion)
                    version_waiter->result = Answer{packet.type, {packet.body.begin(), packet.body.end()}};
                else version_waiter->result = std::unexpected(SftpError::unexpected());
                version_waiter->timer.cancel();
                version_waiter.reset();
            }
            return;
        }
        WireReader r(packet.body);
        auto id = r.u32();
        if (!id) return end(malformed());  // too short to name a request
        auto it = pending.find(*id);
        if (it == pending.end()) {
            auto gone = given_up.find(*id);
            if (gone == given_up.end()) return end(malformed());
            const bool opens_handle = gone->second;
            given_up.erase(gone);
            if (opens_handle && packet.type == kHandle) close_late_handle(packet.body.subspan(4));
            return;
        }
        auto rest = packet.body.subspan(4);
        if (it->second->dest && packet.type == kData) {
            WireReader d(rest);
            auto len = d.u32();
            if (!len || *len > d.remaining()) return end(malformed());
            // More than the READ asked for: the server does not keep to what it was asked.
            if (*len > it->second->dest_cap) return end(SftpError::too_large(kAnswerTooLarge));
            auto p = std::move(it->second);
            pending.erase(it);
            if (*len > 0) std::memcpy(p->dest, rest.data() + 4, *len);
            p->result = Answer{packet.type, {}, *len};
            p->timer.cancel();
            return;
        }
        auto p = std::move(it->second);
        pending.erase(it);
        p->result = Answer{packet.type, {rest.begin(), rest.end()}};
        p->timer.cancel();
    }

    // The handle of a HANDLE answer nobody waits for any more: CLOSE, not awaited.
    void close_late_handle(std::span<const std::uint8_t> body) {
        WireReader r(body);
        auto handle = parse_handle(r);
        if (!handle) return;
        PacketBuilder fields(0);
        fields.string(*handle);
        send_unawaited(kClose, std::move(fields).finish().substr(5));
    }

    // The session is over (the stream ended, or the server broke the protocol or left a
    // request unanswered): every waiting request fails with `why`, later ones are refused.
    void end(SftpError why = SftpError::other(kSenderDropped)) {
        usable.store(false, std::memory_order_release);
        if (ended) return;
        ended = true;
        stream->close();
        out.clear();
        given_up.clear();
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& [id, p] : waiting) {
            p->result = std::unexpected(why);
            p->timer.cancel();
        }
        if (version_waiter) {
            version_waiter->result = std::unexpected(why);
            version_waiter->timer.cancel();
            version_waiter.reset();
        }
    }

    // `end` from any thread: at once for whoever asks whether the session may still be
    // used, on the strand for the requests in flight.
    void end_soon(SftpError why) {
        usable.store(false, std::memory_order_release);
        asio::post(strand, [self = shared_from_this(), why = std::move(why)] { self->end(why); });
    }

    // The error of an answer that did not parse. Nothing the server sends after it can be
    // trusted either, so the session ends: every parse of an answer fails through here.
    SftpError unreadable() {
        end_soon(malformed());
        return malformed();
    }

    void send(std::string packet) {
        out.push_back(std::move(packet));
        if (!writing) write_next();
    }

    // Everything queued goes out in one gathering write (up to kGather packets): with 16
    // WRITEs in flight, one system call and one completion serve many packets.
    static constexpr std::size_t kGather = 64;
    std::size_t in_write = 0;

    void write_next() {
        if (ended || out.empty()) {
            writing = false;
            return;
        }
        writing = true;
        in_write = std::min(out.size(), kGather);
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(in_write);
        for (std::size_t i = 0; i < in_write; ++i) buffers.push_back(asio::buffer(out[i]));
        stream->async_write(std::move(buffers), [self = shared_from_this()](std::error_code ec, std::size_t) {
            asio::post(self->strand, [self, ec] {
                if (self->ended) return;
                if (ec) return self->end();
                for (std::size_t i = 0; i < self->in_write; ++i) self->out.pop_front();
                self->write_next();
            });
        });
    }

    // Waits on the strand for `p`'s answer until its time-out, counted from when the
    // request was handed over. With a cancel flag the wait looks at it every kCancelPoll
    // and gives the request up when it is set (a wait whose answer comes within that
    // costs nothing more).
    static asio::awaitable<Result<Answer>> wait(std::shared_ptr<Core> self, std::shared_ptr<Pending> p,
                                                std::uint32_t id, CancelFlag cancel = {}) {
        const auto deadline = p->sent + self->timeout;
        while (!p->result) {
            if (cancelled(cancel)) {
                self->give_up(id);
                co_return std::unexpected(SftpError::cancelled());
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            p->timer.expires_at(cancel ? std::min(deadline, now + kCancelPoll) : deadline);
            co_await p->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (p->result) co_return std::move(*p->result);
        // A server that leaves one request unanswered this long is stuck (OpenSSH's
        // sftp-server blocked in opening a FIFO answers nothing after it either): the
        // session ends, and the next command opens a new one instead of waiting out a
        // time-out of its own.
        self->end(SftpError::timeout());
        co_return std::unexpected(SftpError::timeout());
    }

    // Stops waiting for a request whose answer has not come: a late answer is dropped (and
    // never reaches `dest`), a late handle closed.
    void give_up(std::uint32_t id) {
        auto it = pending.find(id);
        if (it == pending.end()) return;
        if (given_up.size() >= kMaxGivenUp) given_up.erase(given_up.begin());
        given_up.emplace(id, it->second->opens_handle);
        pending.erase(it);
    }

    // Hands over a finished packet whose four bytes after the type are its request id,
    // filled in here; the answer is collected with `wait`. Runs on the strand.
    Result<std::pair<std::uint32_t, std::shared_ptr<Pending>>> start(std::string packet, std::uint8_t* dest = nullptr,
                                                                     std::size_t dest_cap = 0) {
        if (ended) return std::unexpected(SftpError::other(kSessionClosed));
        if (packet.size() - 4 > packet_cap) return std::unexpected(SftpError::limit(kPacketLimit));
        const std::uint32_t id = next_id++;
        for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xFF);
        auto p = std::make_shared<Pending>(strand);
        p->sent = std::chrono::steady_clock::now();
        p->dest = dest;
        p->dest_cap = dest_cap;
        p->opens_handle = packet[4] == kOpen || packet[4] == kOpendir;
        pending.emplace(id, p);
        send(std::move(packet));
        return std::pair{id, std::move(p)};
    }

    // Sends one request (its id filled in here) and waits for its answer. Runs on the strand.
    static asio::awaitable<Result<Answer>> exchange(std::shared_ptr<Core> self, std::uint8_t type, std::string fields,
                                                    CancelFlag cancel = {}) {
        PacketBuilder b(type);
        b.u32(0).raw(fields);
        auto started = self->start(std::move(b).finish());
        if (!started) co_return std::unexpected(started.error());
        auto answer = co_await wait(self, started->second, started->first, std::move(cancel));
        co_return answer;
    }

    // Sends one request whose answer nobody waits for (it is dropped when it comes).
    void send_unawaited(std::uint8_t type, const std::string& fields) {
        PacketBuilder b(type);
        b.u32(0).raw(fields);
        auto started = start(std::move(b).finish());
        if (started) give_up(started->first);
    }

    static asio::awaitable<Result<Answer>> version(std::shared_ptr<Core> self) {
        if (self->ended) co_return std::unexpected(SftpError::other(kSessionClosed));
        auto p = std::make_shared<Pending>(self->strand);
        self->version_waiter = p;
        PacketBuilder init(kInit);
        init.u32(3);
        self->send(std::move(init).finish());
        p->timer.expires_after(self->timeout);
        co_await p->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (p->result) co_return std::move(*p->result);
        if (self->version_waiter == p) self->version_waiter.reset();
        co_return std::unexpected(SftpError::timeout());
    }
};

// A STATUS answer of OK, or the error.
inline Result<void> expect_ok(SftpSession::Core& core, const Result<Answer>& a) {
    if (!a) return std::unexpected(a.error());
    if (a->type != kStatus) return std::unexpected(SftpError::unexpected());
    WireReader r(a->body);
    auto s = parse_status(r);
    if (!s) return std::unexpected(core.unreadable());
    if (s->code != kOk) return std::unexpected(SftpError::status(s->code, s->message));
    return {};
}

}  // namespace velmora::sftp
