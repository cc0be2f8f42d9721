// The SFTP client's core: one strand holds the request table, the write queue and the
// framer; the reader and writer are chains of completion handlers bound to it.
#include "velmora/sftp/session.h"

#include "core.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::sftp {

namespace {

using Core = SftpSession::Core;

// Runs `body` on the core's strand and resumes the caller on its own executor. A caller
// that runs on the strand already (a transfer) awaits it in place, without two hops
// between threads per request.
template <typename T>
asio::awaitable<T> on_strand(std::shared_ptr<Core> core, asio::awaitable<T> body) {
    // The coroutine's own executor decides, not the thread: a caller on another executor
    // may be resumed inline inside a handler of the strand, yet resumes elsewhere later.
    const auto executor = co_await asio::this_coro::executor;
    // Asio awaitables start only when awaited, so `body` has run nothing yet, and its first step
    // already happens on the strand, whichever branch is taken.
    if (executor == asio::any_io_executor(core->strand)) {
        auto result = co_await std::move(body);
        co_return result;
    }
    // `co_spawn` runs the body on the strand, and `use_awaitable` brings the result, or an
    // exception, back to the caller's executor. The result is stored in a variable here and above,
    // so T cannot be void.
    auto result = co_await asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return result;
}

// The fields of a request after its id, built before the statement that awaits the
// request (which temporaries such a statement may make: velmora/base/deadline.h).
class Fields {
public:
    Fields& string(std::string_view s) {
        b_.string(s);
        return *this;
    }
    Fields& attrs(const Attrs& a) {
        b_.attrs(a);
        return *this;
    }
    // `finish()` puts a 4-byte length and the type byte in front, and `substr(5)` cuts both off
    // again: `string("ab")` makes 11 bytes, of which the last 6 (length 2, then "ab") are
    // returned. The builder is moved from, so call this once per object.
    std::string take() { return std::move(b_).finish().substr(5); }

private:
    // The type 0 is only a placeholder, as `take()` drops that byte; the real type is passed to
    // `request()`.
    PacketBuilder b_{0};
};

// Sends one request and waits for its answer. The strings come by value because the coroutine's
// frame has to own them while it is suspended.
asio::awaitable<Result<Answer>> request(std::shared_ptr<Core> core, std::uint8_t type, std::string fields,
                                        CancelFlag cancel = {}) {
    auto exchange = Core::exchange(core, type, std::move(fields), std::move(cancel));
    auto answer = co_await on_strand(core, std::move(exchange));
    co_return answer;
}

// A status answer where another kind was expected: its error (an OK status is unexpected).
SftpError status_instead(Core& core, const Answer& a) {
    WireReader r(a.body);
    auto s = parse_status(r);
    if (!s) return core.unreadable();
    // Callers come here when they wanted data, so even a success code leaves them without a result
    // and has to become an error.
    if (s->code == kOk) return SftpError::unexpected();
    return SftpError::status(s->code, s->message);
}

// Turns an answer into a value or an error, in a fixed order: a failed exchange keeps its own
// error, a status gives the server's code and message, any other wrong type is unexpected, and
// only then is the body parsed. Testing for a status before the type mismatch is what keeps the
// server's reason from being lost.
template <typename T, typename Parse>
Result<T> expect(Core& core, const Result<Answer>& a, std::uint8_t type, Parse parse) {
    if (!a) return std::unexpected(a.error());
    if (a->type == kStatus) return std::unexpected(status_instead(core, *a));
    if (a->type != type) return std::unexpected(SftpError::unexpected());
    WireReader r(a->body);
    auto v = parse(r);
    if (!v) return std::unexpected(core.unreadable());
    return std::move(*v);
}

Result<std::vector<NameEntry>> expect_names(Core& core, const Result<Answer>& a) {
    return expect<std::vector<NameEntry>>(core, a, kName, [](WireReader& r) { return parse_names(r); });
}

Result<Attrs> expect_attrs(Core& core, const Result<Answer>& a) {
    return expect<Attrs>(core, a, kAttrs, [](WireReader& r) { return parse_attrs(r); });
}

// Serves requests whose answer is a name list of which one entry matters. Further entries are
// ignored, and an empty list is an error, so `front()` is never called on an empty vector.
Result<std::string> first_name(Core& core, const Result<Answer>& a) {
    auto names = expect_names(core, a);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return std::unexpected(SftpError::unexpected());
    return std::move(names->front().name);
}

SftpExtensions record_extensions(const VersionAnswer& v) {
    SftpExtensions e;
    for (const auto& [name, data] : v.extensions) {
        if (name == "hardlink@openssh.com") e.hardlink = data == "1";
        if (name == "fsync@openssh.com") e.fsync = data == "1";
        if (name == "statvfs@openssh.com") e.statvfs = data == "2";
        if (name == "expand-path@openssh.com") e.expand_path = data == "1";
    }
    return e;
}

bool offers_limits(const VersionAnswer& v) {
    return std::any_of(v.extensions.begin(), v.extensions.end(),
                       [](const auto& e) { return e.first == "limits@openssh.com" && e.second == "1"; });
}

}  // namespace

// Returns at once with reading already set going on the strand; the version exchange is left to
// `open()`, which is to be awaited before other requests.
std::shared_ptr<SftpSession> SftpSession::start(const asio::any_io_executor& executor,
                                                std::unique_ptr<ByteStream> stream, ClientSettings settings,
                                                std::shared_ptr<void> keep) {
    auto core = std::make_shared<Core>(executor, std::move(stream), settings, std::move(keep));
    asio::post(core->strand, [core] { core->read_more(); });
    return std::shared_ptr<SftpSession>(new SftpSession(std::move(core)));
}

SftpSession::~SftpSession() { shutdown(); }

// The flag is cleared at once, so `usable()` turns false before `end()` has had its turn on the
// strand. The handler holds the core itself, not the session, because the destructor also calls
// this and the session is gone by the time it runs. After an explicit shutdown the destructor
// posts `end()` a second time, so that has to stay harmless.
void SftpSession::shutdown() {
    core_->usable.store(false, std::memory_order_release);
    asio::post(core_->strand, [core = core_] { core->end(); });
}

bool SftpSession::usable() const { return core_->usable.load(std::memory_order_acquire); }

// Runs the version exchange, then asks for the limits if the server offers them, then stores both
// in the core. The local `core` keeps the state alive across the awaits.
asio::awaitable<Result<void>> SftpSession::open() {
    auto core = core_;
    auto version_exchange = Core::version(core);
    auto answer = co_await on_strand(core, std::move(version_exchange));
    if (!answer) co_return std::unexpected(answer.error());
    auto version = parse_version(answer->body);
    if (!version) co_return std::unexpected(core->unreadable());
    auto extensions = record_extensions(*version);
    std::optional<SftpLimits> limits;
    if (offers_limits(*version)) {
        auto fields = Fields().string("limits@openssh.com").take();
        auto reply = co_await request(core, kExtended, std::move(fields));
        auto values = expect<SftpLimits>(*core, reply, kExtendedReply, [](WireReader& r) -> std::optional<SftpLimits> {
            SftpLimits l;
            // Declarators are evaluated from left to right, so the four values are read in wire
            // order. As arguments of a single call their order would be unspecified.
            auto a = r.u64(), b = r.u64(), c = r.u64(), d = r.u64();
            if (!a || !b || !c || !d) return std::nullopt;
            l.max_packet = *a, l.max_read = *b, l.max_write = *c, l.max_handles = *d;
            return l;
        });
        // A server that offers limits but fails to give them makes the whole opening fail; there
        // is no fallback to the defaults.
        if (!values) co_return std::unexpected(values.error());
        limits = *values;
    }
    // Settings change on the strand, where every request reads them.
    auto apply = [](std::shared_ptr<Core> c, SftpExtensions e, std::optional<SftpLimits> l) -> asio::awaitable<int> {
        c->extensions = std::move(e);
        c->extensions.limits = l;
        // The cap is only ever lowered: a `max_packet` of 0 means no stated limit, and one at or
        // above the default changes nothing.
        if (l && l->max_packet != 0 && l->max_packet < kDefaultPacketCap)
            c->packet_cap = static_cast<std::uint32_t>(l->max_packet);
        c->timeout = c->settings.request_timeout;
        // The value is unused; it is there because `on_strand()` needs a result it can store.
        co_return 0;
    };
    auto applying = apply(core, extensions, limits);
    co_await on_strand(core, std::move(applying));
    co_return Result<void>{};
}

asio::any_io_executor SftpSession::executor() const { return core_->strand; }

// The reference points into the core and `open()` fills in what it shows, so read it after
// `open()` has succeeded and while the session is held.
const SftpExtensions& SftpSession::extensions() const { return core_->extensions; }

std::uint32_t SftpSession::packet_cap() const { return core_->packet_cap; }

// Largest data part for one write. The 25 bytes are the packet length (4), type (1), id (4),
// handle length (4), offset (8) and data length (4). With a 4-byte handle and a cap of 20,000 that
// leaves 19,971, and a `max_write` of 16,384 lowers it to 16,384. `minus` stops at 0 instead of
// wrapping when a handle fills the packet.
std::uint64_t SftpSession::write_size(std::size_t handle_len) const {
    auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    std::uint64_t size = std::min(minus(32'768, 25 + handle_len), minus(packet_cap(), 25 + handle_len));
    const auto& l = core_->extensions.limits;
    if (l && l->max_write != 0) size = std::min(size, l->max_write);
    return size;
}

std::chrono::milliseconds SftpSession::request_timeout() const { return core_->settings.request_timeout; }

// The 13 bytes are what surrounds the data in an answer: packet length (4), type (1), id (4) and
// data length (4). A cap of 34,000 gives 33,987, or 16,384 if `max_read` says so. A `max_read` of
// 0 sets no limit, and the result is at least 1 so that a read never asks for nothing.
std::uint64_t SftpSession::first_read_size() const {
    std::uint64_t size = packet_cap() - 13;
    const auto& l = core_->extensions.limits;
    if (l && l->max_read != 0) size = std::min(size, l->max_read);
    return std::max<std::uint64_t>(size, 1);
}

// The path is taken by value, as in the methods below, because the coroutine starts only when
// awaited and a reference could dangle by then.
asio::awaitable<Result<std::string>> SftpSession::realpath(std::string path, CancelFlag cancel) {
    auto fields = Fields().string(path).take();
    auto reply = co_await request(core_, kRealpath, std::move(fields), std::move(cancel));
    co_return first_name(*core_, reply);
}

asio::awaitable<Result<Attrs>> SftpSession::stat(std::string path, CancelFlag cancel) {
    auto fields = Fields().string(path).take();
    auto reply = co_await request(core_, kStat, std::move(fields), std::move(cancel));
    co_return expect_attrs(*core_, reply);
}

asio::awaitable<Result<Attrs>> SftpSession::lstat(std::string path, CancelFlag cancel) {
    auto fields = Fields().string(path).take();
    auto reply = co_await request(core_, kLstat, std::move(fields), std::move(cancel));
    co_return expect_attrs(*core_, reply);
}

asio::awaitable<Result<std::string>> SftpSession::readlink(std::string path) {
    auto fields = Fields().string(path).take();
    auto reply = co_await request(core_, kReadlink, std::move(fields));
    co_return first_name(*core_, reply);
}

// Opens the directory, reads batches until the end, a failure or a limit, and then closes the
// handle. Once a handle was obtained, errors are kept in `failure` instead of being returned at
// once, so that the CLOSE is still sent.
asio::awaitable<Result<std::deque<NameEntry>>> SftpSession::read_dir(std::string path, DirLimits limits) {
    auto core = core_;
    const auto& l = core->extensions.limits;
    // `open_handles` lives in the core, so all listings of the session share the count. With a
    // `max_handles` of 10, the call that finds 10 open is refused before anything is sent.
    if (l && l->max_handles != 0 && core->open_handles >= l->max_handles)
        co_return std::unexpected(SftpError::limit(kHandleLimit));
    auto open_fields = Fields().string(path).take();
    auto opened = co_await request(core, kOpendir, std::move(open_fields));
    auto handle = expect<std::string>(*core, opened, kHandle, [](WireReader& r) { return parse_handle(r); });
    if (!handle) co_return std::unexpected(handle.error());
    ++core->open_handles;
    // A deque: what is read grows by blocks, never by copying all of it to a larger place.
    std::deque<NameEntry> entries;
    std::size_t name_bytes = 0;
    std::optional<SftpError> failure;
    for (;;) {
        auto fields = Fields().string(*handle).take();
        auto reply = co_await request(core, kReaddir, std::move(fields));
        // The normal end of a listing arrives as a status, which `expect_names` would report as an
        // error, so it is picked out first. Other status codes fall through and become the
        // failure.
        if (reply && reply->type == kStatus) {
            WireReader r(reply->body);
            auto s = parse_status(r);
            if (s && s->code == kEof) break;
        }
        auto names = expect_names(*core, reply);
        if (!names) {
            failure = names.error();
            break;
        }
        if (names->empty()) break;  // a server that ends with an empty batch
        // Entries are kept as the server sent them, with "." and ".." if it lists those.
        for (auto& n : *names) {
            name_bytes += n.name.size();
            entries.push_back(std::move(n));
        }
        // Checked after a whole batch is stored, so the total can pass a limit by up to one batch
        // before reading stops. Exactly `max_entries` is still allowed, and if both limits are
        // passed the name size is the one reported.
        if (entries.size() > limits.max_entries) failure = SftpError::too_large(kTooManyEntries);
        if (name_bytes > limits.max_name_bytes) failure = SftpError::too_large(kNamesTooLarge);
        if (failure) break;
    }
    if (failure) entries = {};  // let go of what was read while the CLOSE is awaited
    auto close_fields = Fields().string(*handle).take();
    auto close_reply = co_await request(core, kClose, std::move(close_fields));
    (void)expect_ok(*core, close_reply);  // the entries are complete; a failed CLOSE does not undo them
    // Counted down whatever the CLOSE answered, to match the increment after the open; otherwise a
    // failed CLOSE would use up a place under `max_handles` for good.
    --core->open_handles;
    if (failure) co_return std::unexpected(*failure);
    co_return entries;
}

asio::awaitable<Result<void>> SftpSession::rename(std::string from, std::string to) {
    auto fields = Fields().string(from).string(to).take();
    auto reply = co_await request(core_, kRename, std::move(fields));
    co_return expect_ok(*core_, reply);
}

asio::awaitable<Result<void>> SftpSession::mkdir(std::string path, Attrs attrs) {
    // The attributes are part of the request even when none is set; they then take 4 bytes, a
    // flags word of 0.
    auto fields = Fields().string(path).attrs(attrs).take();
    auto reply = co_await request(core_, kMkdir, std::move(fields));
    co_return expect_ok(*core_, reply);
}

asio::awaitable<Result<void>> SftpSession::remove(std::string path) {
    auto fields = Fields().string(path).take();
    auto reply = co_await request(core_, kRemove, std::move(fields));
    co_return expect_ok(*core_, reply);
}

// For callers that cannot wait: it returns before the request is sent, and the outcome is not
// reported to them. The handler owns the core and the fields, so the session may go away in the
// meantime.
void SftpSession::remove_unawaited(std::string path) {
    auto fields = Fields().string(path).take();
    asio::post(core_->strand, [core = core_, fields = std::move(fields)] { core->send_unawaited(kRemove, fields); });
}

asio::awaitable<Result<void>> SftpSession::rmdir(std::string path) {
    auto fields = Fields().string(path).take();
    auto reply = co_await request(core_, kRmdir, std::move(fields));
    co_return expect_ok(*core_, reply);
}

// Only the attributes that are set are sent, so the others are not touched: permissions alone
// become the flags word 0x4 and one 4-byte value.
asio::awaitable<Result<void>> SftpSession::setstat(std::string path, Attrs attrs) {
    auto fields = Fields().string(path).attrs(attrs).take();
    auto reply = co_await request(core_, kSetstat, std::move(fields));
    co_return expect_ok(*core_, reply);
}

// An extended request carries the extension's name first and its own fields after it. The flag in
// `extensions()` is not consulted here, so a server without the extension shows up as an error
// answer.
asio::awaitable<Result<StatVfs>> SftpSession::statvfs(std::string path) {
    auto fields = Fields().string("statvfs@openssh.com").string(path).take();
    auto reply = co_await request(core_, kExtended, std::move(fields));
    co_return expect<StatVfs>(*core_, reply, kExtendedReply, [](WireReader& r) -> std::optional<StatVfs> {
        // The answer is 11 numbers of 8 bytes, stored in the order they arrive, so the member
        // order of `StatVfs` has to match the wire. A body shorter than 88 bytes is reported as
        // unreadable.
        std::uint64_t v[11];
        for (auto& x : v) {
            auto n = r.u64();
            if (!n) return std::nullopt;
            x = *n;
        }
        return StatVfs{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
    });
}

}  // namespace velmora::sftp
