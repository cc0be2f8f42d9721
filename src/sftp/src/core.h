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
#include <set>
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

// A STATUS answer of OK, or the error.
inline Result<void> expect_ok(const Result<Answer>& a) {
    if (!a) return std::unexpected(a.error());
    if (a->type != kStatus) return std::unexpected(SftpError::unexpected());
    WireReader r(a->body);
    auto s = parse_status(r);
    if (!s) return std::unexpected(malformed());
    if (s->code != kOk) return std::unexpected(SftpError::status(s->code, s->message));
    return {};
}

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
    // OPENs and OPENDIRs given up before their answer came (a cancel, a time-out): a handle
    // that comes later is closed at once, so it does not stay open on the server until the
    // session ends.
    std::set<std::uint32_t> given_up_opens;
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
        while (auto packet = framer.next()) deliver(*packet);
        if (framer.broken()) {
            // The length field cannot be trusted, so neither can anything after it: the
            // request it names fails with the limit, the others with the session.
            if (auto id = framer.head_id())
                answer(*id, std::unexpected(SftpError::limit("packet exceeds client limit")));
            return end();
        }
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
        if (!id) return;  // too short to name a request: nothing to fail
        auto it = pending.find(*id);
        if (it == pending.end()) {
            // Timed out already, given up, or never asked: dropped, but a handle is closed.
            if (given_up_opens.erase(*id) && packet.type == kHandle) close_late_handle(packet.body.subspan(4));
            return;
        }
        auto p = std::move(it->second);
        pending.erase(it);
        auto rest = packet.body.subspan(4);
        if (p->dest && packet.type == kData) {
            WireReader d(rest);
            auto len = d.u32();
            if (!len || *len > d.remaining() || *len > p->dest_cap) {
                p->result = std::unexpected(malformed());
            } else {
                if (*len > 0) std::memcpy(p->dest, rest.data() + 4, *len);
                p->result = Answer{packet.type, {}, *len};
            }
        } else {
            p->result = Answer{packet.type, {rest.begin(), rest.end()}};
        }
        p->timer.cancel();
    }

    void answer(std::uint32_t id, Result<Answer> result) {
        auto it = pending.find(id);
        if (it == pending.end()) return;  // timed out already, or never asked: dropped
        it->second->result = std::move(result);
        it->second->timer.cancel();
        pending.erase(it);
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

    // The stream is gone: every waiting request fails, later ones are refused.
    void end() {
        if (ended) return;
        ended = true;
        stream->close();
        out.clear();
        given_up_opens.clear();
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& [id, p] : waiting) {
            p->result = std::unexpected(SftpError::other(kSenderDropped));
            p->timer.cancel();
        }
        if (version_waiter) {
            version_waiter->result = std::unexpected(SftpError::other(kSenderDropped));
            version_waiter->timer.cancel();
            version_waiter.reset();
        }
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
        self->give_up(id);
        co_return std::unexpected(SftpError::timeout());
    }

    // Stops waiting for a request whose answer has not come: a late answer is dropped (and
    // never reaches `dest`), a late handle closed.
    void give_up(std::uint32_t id) {
        auto it = pending.find(id);
        if (it == pending.end()) return;
        if (it->second->opens_handle) given_up_opens.insert(id);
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

}  // namespace velmora::sftp
