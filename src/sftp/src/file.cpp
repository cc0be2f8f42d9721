// Open remote files: the pipelined writer and the sequential reader. A file's state is
// touched only on its session's strand; each call hops there for its duration.
#include "velmora/sftp/file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core.h"

namespace velmora::sftp {

namespace {

using Core = SftpSession::Core;
using Clock = std::chrono::steady_clock;

// As the session's requests: in place when the caller runs on the strand already (a
// transfer), so a read of a chunk that has arrived costs no hop between threads.
template <typename T>
asio::awaitable<T> on_strand(const std::shared_ptr<Core>& core, asio::awaitable<T> body) {
    // The coroutine's own executor decides, not the thread: a caller on another executor
    // may be resumed inline inside a handler of the strand, yet resumes elsewhere later.
    const auto executor = co_await asio::this_coro::executor;
    if (executor == asio::any_io_executor(core->strand)) {
        auto result = co_await std::move(body);
        co_return result;
    }
    auto spawned = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    auto result = co_await std::move(spawned);
    co_return result;
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

void put_u64(std::string& out, std::size_t at, std::uint64_t v) {
    put_u32(out, at, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, at + 4, static_cast<std::uint32_t>(v));
}

struct Sent {
    std::uint32_t id = 0;
    std::shared_ptr<Pending> pending;
};

// One READ's buffer, reused for every READ of the file that lands in it.
struct Slot {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
    std::uint64_t offset = 0;
    std::size_t asked = 0;
    Sent sent;
    bool ready = false;      // its answer was taken
    std::size_t length = 0;  // content bytes
    std::size_t used = 0;    // bytes handed out
};

// Slots beyond the in-flight limit: a slot handed out last stays untouched for two more
// calls of `read` (the view contract), so two more keep 16 READs in flight meanwhile.
constexpr std::size_t kSlots = kMaxInFlight + 2;

}  // namespace

struct RemoteFile::State : std::enable_shared_from_this<RemoteFile::State> {
    SftpSessionPtr session;
    std::shared_ptr<Core> core;
    std::string handle;
    CancelFlag cancel;
    bool open = true;
    std::optional<SftpError> failed;

    // Writer.
    std::uint64_t write_offset = 0;
    std::uint64_t write_size = 0;
    std::size_t write_header = 0;  // bytes of a WRITE before its data
    std::string fill;              // the WRITE being filled, header included
    std::deque<Sent> writes;

    // Reader.
    std::array<Slot, kSlots> slots;
    std::deque<std::size_t> active;                              // requested or not yet used up, by offset
    std::vector<std::size_t> free_slots;                         // ready for a new READ
    std::deque<std::pair<std::size_t, std::uint64_t>> retiring;  // slot, call it was used up in
    std::uint64_t calls = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t read_size = 0;
    bool got_content = false;
    bool last_full = false;
    bool at_end = false;
    std::atomic<std::uint64_t> reads_sent{0};

    // A request whose answer nobody waits for.
    void send_and_forget(std::uint8_t type) {
        PacketBuilder b(type);
        b.u32(0).string(handle);
        auto started = core->start(std::move(b).finish());
        if (started) core->give_up(started->first);
    }

    void forget_reads() {
        for (auto i : active) {
            if (slots[i].sent.pending) core->give_up(slots[i].sent.id);
            slots[i].sent = {};
            free_slots.push_back(i);
        }
        active.clear();
    }

    void forget_writes() {
        for (auto& w : writes) core->give_up(w.id);
        writes.clear();
    }

    // The handle is given up: nothing more is awaited, CLOSE goes out unanswered.
    void drop() {
        if (!open) return;
        open = false;
        forget_reads();
        forget_writes();
        send_and_forget(kClose);
        --core->open_handles;
    }

    Result<void> fail(SftpError error) {
        if (!failed) failed = error;
        return std::unexpected(*failed);
    }

    // --- writer ---

    void begin_write() {
        PacketBuilder b(kWrite);
        b.u32(0).string(handle).u64(0).u32(0);
        fill = std::move(b).finish();
        fill.reserve(write_header + write_size);
    }

    static asio::awaitable<Result<void>> confirm_oldest(std::shared_ptr<State> s) {
        auto w = std::move(s->writes.front());
        s->writes.pop_front();
        auto answer = co_await Core::wait(s->core, w.pending, w.id, s->cancel);
        auto ok = expect_ok(*s->core, answer);
        if (!ok) co_return s->fail(ok.error());
        co_return Result<void>{};
    }

    static asio::awaitable<Result<void>> send_fill(std::shared_ptr<State> s) {
        if (s->writes.size() >= kMaxInFlight) {
            auto confirmed = co_await confirm_oldest(s);
            if (!confirmed) co_return confirmed;
        }
        const std::size_t data = s->fill.size() - s->write_header;
        put_u32(s->fill, 0, static_cast<std::uint32_t>(s->fill.size() - 4));
        put_u64(s->fill, s->write_header - 12, s->write_offset);
        put_u32(s->fill, s->write_header - 4, static_cast<std::uint32_t>(data));
        s->write_offset += data;
        auto started = s->core->start(std::move(s->fill));
        s->fill = std::string();
        if (!started) co_return s->fail(started.error());
        s->writes.push_back(Sent{started->first, std::move(started->second)});
        co_return Result<void>{};
    }

    static asio::awaitable<Result<void>> write(std::shared_ptr<State> s, std::span<const std::uint8_t> bytes) {
        if (s->failed) co_return std::unexpected(*s->failed);
        if (!s->open) co_return std::unexpected(SftpError::other(kFileClosed));
        if (s->write_size == 0) co_return s->fail(SftpError::other(kWriteTooSmall));
        while (!bytes.empty()) {
            if (s->fill.empty()) s->begin_write();
            const std::size_t room = s->write_size - (s->fill.size() - s->write_header);
            const std::size_t take = std::min(room, bytes.size());
            s->fill.append(reinterpret_cast<const char*>(bytes.data()), take);
            bytes = bytes.subspan(take);
            if (s->fill.size() - s->write_header == s->write_size) {
                auto sent = co_await send_fill(s);
                if (!sent) co_return sent;
            }
        }
        co_return Result<void>{};
    }

    static asio::awaitable<Result<void>> shutdown(std::shared_ptr<State> s) {
        if (!s->open) co_return std::unexpected(s->failed.value_or(SftpError::other(kFileClosed)));
        if (!s->failed && !s->fill.empty() && s->fill.size() > s->write_header) {
            auto sent = co_await send_fill(s);
            (void)sent;  // a failure is kept in `failed`
        }
        while (!s->failed && !s->writes.empty()) {
            auto confirmed = co_await confirm_oldest(s);
            (void)confirmed;
        }
        if (s->failed) {
            s->drop();
            co_return std::unexpected(*s->failed);
        }
        auto closed = co_await close(s);
        if (!closed) co_return s->fail(closed.error());
        co_return Result<void>{};
    }

    static asio::awaitable<Result<void>> close(std::shared_ptr<State> s) {
        if (!s->open) co_return std::unexpected(SftpError::other(kFileClosed));
        s->forget_reads();
        s->forget_writes();
        s->open = false;
        --s->core->open_handles;
        PacketBuilder b(kClose);
        b.u32(0).string(s->handle);
        auto started = s->core->start(std::move(b).finish());
        if (!started) co_return std::unexpected(started.error());
        auto answer = co_await Core::wait(s->core, started->second, started->first, s->cancel);
        co_return expect_ok(*s->core, answer);
    }

    // --- reader ---

    // Sends READs up to the limit: one until content has come, then up to 16 while
    // answers come full; after a short answer one at a time (it is most likely the end).
    void top_up() {
        const std::size_t limit = got_content && last_full ? kMaxInFlight : 1;
        while (!at_end && !failed && active.size() < limit && !free_slots.empty()) {
            const std::size_t i = free_slots.back();
            Slot& slot = slots[i];
            const std::size_t size = static_cast<std::size_t>(got_content ? read_size : session->first_read_size());
            if (slot.capacity < size) {
                slot.buffer.reset(new std::uint8_t[size]);
                slot.capacity = size;
            }
            PacketBuilder b(kRead);
            b.u32(0).string(handle).u64(next_offset).u32(static_cast<std::uint32_t>(size));
            auto started = core->start(std::move(b).finish(), slot.buffer.get(), size);
            if (!started) {
                fail(started.error());
                return;
            }
            free_slots.pop_back();
            slot.offset = next_offset;
            slot.asked = size;
            slot.sent = Sent{started->first, std::move(started->second)};
            slot.ready = false;
            slot.length = slot.used = 0;
            active.push_back(i);
            next_offset += size;
            ++reads_sent;
        }
    }

    // The head's answer: content, the end, or the failure of the read.
    static asio::awaitable<Result<void>> take_head(std::shared_ptr<State> s) {
        Slot& head = s->slots[s->active.front()];
        auto sent = std::move(head.sent);
        head.sent = {};
        auto answer = co_await Core::wait(s->core, sent.pending, sent.id, s->cancel);
        if (!answer) co_return s->fail(answer.error());
        if (answer->type == kStatus) {
            WireReader r(answer->body);
            auto status = parse_status(r);
            if (!status) co_return s->fail(s->core->unreadable());
            if (status->code == kEof) {
                s->at_end = true;
                s->forget_reads();
                co_return Result<void>{};
            }
            co_return s->fail(SftpError::status(status->code, status->message));
        }
        if (answer->type != kData) co_return s->fail(SftpError::unexpected());
        head.ready = true;
        head.length = answer->data_len;
        if (head.length == 0) {  // no content at all: taken as the end
            s->at_end = true;
            s->forget_reads();
            co_return Result<void>{};
        }
        if (!s->got_content) {
            s->got_content = true;
            s->read_size = head.length;
        }
        s->last_full = head.length == head.asked;
        if (!s->last_full) {
            // The READs behind this one start past bytes that did not come: they are given
            // up and the file goes on right after this answer's content.
            const std::size_t keep = s->active.front();
            s->active.pop_front();
            s->forget_reads();
            std::erase(s->free_slots, keep);
            s->active.push_back(keep);
            s->next_offset = head.offset + head.length;
        }
        co_return Result<void>{};
    }

    static asio::awaitable<Result<std::span<const std::uint8_t>>> read(std::shared_ptr<State> s, std::size_t max) {
        using Span = std::span<const std::uint8_t>;
        ++s->calls;
        while (!s->retiring.empty() && s->retiring.front().second + 2 <= s->calls) {
            s->free_slots.push_back(s->retiring.front().first);
            s->retiring.pop_front();
        }
        if (s->failed) co_return std::unexpected(*s->failed);
        if (!s->open) co_return std::unexpected(SftpError::other(kFileClosed));
        s->top_up();
        if (s->failed) co_return std::unexpected(*s->failed);
        if (s->active.empty()) co_return Span{};
        if (!s->slots[s->active.front()].ready) {
            auto taken = co_await take_head(s);
            if (!taken) co_return std::unexpected(taken.error());
            if (s->at_end) co_return Span{};
            s->top_up();  // after the first answer the pipeline fills
        }
        const std::size_t i = s->active.front();
        Slot& head = s->slots[i];
        const std::size_t n = std::min(std::max<std::size_t>(max, 1), head.length - head.used);
        Span view(head.buffer.get() + head.used, n);
        head.used += n;
        if (head.used == head.length) {
            s->active.pop_front();
            s->retiring.emplace_back(i, s->calls);
        }
        co_return view;
    }
};

asio::awaitable<Result<RemoteFile>> RemoteFile::open(SftpSessionPtr session, std::string path, std::uint32_t flags,
                                                     Attrs attrs, CancelFlag cancel) {
    auto core = session->core();
    const auto& limits = session->extensions().limits;
    if (limits && limits->max_handles != 0 && core->open_handles >= limits->max_handles)
        co_return std::unexpected(SftpError::limit(kHandleLimit));
    PacketBuilder b(kOpen);
    b.u32(0).string(path).u32(flags).attrs(attrs);
    auto packet = std::move(b).finish();
    auto body = [](std::shared_ptr<Core> c, std::string p, CancelFlag cancel) -> asio::awaitable<Result<Answer>> {
        auto started = c->start(std::move(p));
        if (!started) co_return std::unexpected(started.error());
        auto answer = co_await Core::wait(c, started->second, started->first, std::move(cancel));
        co_return answer;
    };
    auto exchange = body(core, std::move(packet), cancel);
    auto answer = co_await on_strand(core, std::move(exchange));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->type == kStatus) {
        WireReader r(answer->body);
        auto status = parse_status(r);
        if (!status) co_return std::unexpected(core->unreadable());
        if (status->code == kOk) co_return std::unexpected(SftpError::unexpected());
        co_return std::unexpected(SftpError::status(status->code, status->message));
    }
    if (answer->type != kHandle) co_return std::unexpected(SftpError::unexpected());
    WireReader r(answer->body);
    auto handle = parse_handle(r);
    if (!handle) co_return std::unexpected(core->unreadable());
    auto state = std::make_shared<State>();
    state->session = session;
    state->core = core;
    state->handle = std::move(*handle);
    state->cancel = std::move(cancel);
    state->write_size = session->write_size(state->handle.size());
    state->write_header = 25 + state->handle.size();
    for (std::size_t i = kSlots; i-- > 0;) state->free_slots.push_back(i);
    ++core->open_handles;
    co_return RemoteFile(std::move(state));
}

RemoteFile& RemoteFile::operator=(RemoteFile&& other) noexcept {
    if (this != &other) {
        RemoteFile gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

RemoteFile::~RemoteFile() {
    if (!state_) return;
    auto core = state_->core;
    asio::post(core->strand, [s = std::move(state_)] { s->drop(); });
}

asio::awaitable<Result<void>> RemoteFile::write(std::span<const std::uint8_t> bytes) {
    auto body = State::write(state_, bytes);
    auto result = co_await on_strand(state_->core, std::move(body));
    co_return result;
}

asio::awaitable<Result<void>> RemoteFile::shutdown() {
    auto body = State::shutdown(state_);
    auto result = co_await on_strand(state_->core, std::move(body));
    co_return result;
}

asio::awaitable<Result<std::span<const std::uint8_t>>> RemoteFile::read(std::size_t max) {
    auto body = State::read(state_, max);
    auto result = co_await on_strand(state_->core, std::move(body));
    co_return result;
}

asio::awaitable<Result<void>> RemoteFile::close() {
    auto body = State::close(state_);
    auto result = co_await on_strand(state_->core, std::move(body));
    co_return result;
}

std::uint64_t RemoteFile::reads_sent() const { return state_->reads_sent.load(); }

}  // namespace velmora::sftp
