#pragma once
// An SFTP version 3 client over one byte stream: requests carry their own ids and answers
// are matched by id, so any number of commands may use one session at once. Every request
// has a time-out (10 s while the session is being opened, 60 s afterwards, counted from
// the moment the request is handed to the client). The session ends when its stream ends
// (requests in flight fail with "sender dropped"), and when the server can no longer be
// trusted: an answer that does not parse or names a request that is not waiting
// ("malformed packet"), one longer than the client reads (kAnswerTooLarge), or a request
// left unanswered for its time-out ("Timeout"); requests in flight fail with that error,
// later ones with "session closed". An ended session stays ended: `usable` tells its
// holder to open a new one. All state lives on one strand; the awaitable operations may
// be called from coroutines on any executor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <velmora/base/cancel_flag.h>

#include "velmora/sftp/byte_stream.h"
#include "velmora/sftp/error.h"
#include "velmora/sftp/protocol.h"

namespace velmora::sftp {

template <typename T>
using Result = std::expected<T, SftpError>;

// A request awaited with a cancel flag (velmora/base/cancel_flag.h) ends within kCancelPoll
// of the flag being set, with SftpError::cancelled; its answer, when it comes later, is
// dropped.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

struct ClientSettings {
    std::chrono::milliseconds opening_timeout{10'000};
    std::chrono::milliseconds request_timeout{60'000};
};

// The server's limits answer; 0 means no limit.
struct SftpLimits {
    std::uint64_t max_packet = 0;
    std::uint64_t max_read = 0;
    std::uint64_t max_write = 0;
    std::uint64_t max_handles = 0;
};

// What the server's version answer offered (each flag only with its exact data).
struct SftpExtensions {
    bool hardlink = false;             // hardlink@openssh.com "1"
    bool fsync = false;                // fsync@openssh.com "1"
    bool statvfs = false;              // statvfs@openssh.com "2"
    bool expand_path = false;          // expand-path@openssh.com "1"
    std::optional<SftpLimits> limits;  // limits@openssh.com "1" and a successful request
};

// The answer to statvfs@openssh.com, in OpenSSH's order.
struct StatVfs {
    std::uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
};

inline constexpr std::uint32_t kDefaultPacketCap = 262'144;

// What one folder read may bring at most: a server whose READDIR answers never end, or
// whose names are endless, fails the read (SftpError::too_large) instead of growing the
// program. Far above real folders; what 1,000,000 entries cost in memory is about 80 MiB.
struct DirLimits {
    std::size_t max_entries = 1'000'000;
    std::size_t max_name_bytes = std::size_t{64} << 20;
};
inline constexpr std::size_t kMaxInFlight = 16;  // READs or WRITEs of one open file

class SftpSession : public std::enable_shared_from_this<SftpSession> {
public:
    // Starts reading `stream` on a strand of `executor`. Call `open` next.
    // `keep` (may be empty) is held until the client's core is gone: the thread that runs
    // `executor`, for a session that has one of its own.
    static std::shared_ptr<SftpSession> start(const asio::any_io_executor& executor, std::unique_ptr<ByteStream> stream,
                                              ClientSettings settings = {}, std::shared_ptr<void> keep = {});
    // Ends the session (as `shutdown`).
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // The version exchange and, when offered, the limits request, each with the opening
    // time-out; then the request time-out applies. An answer other than VERSION first is
    // "Unexpected packet"; a failed limits request fails the opening.
    asio::awaitable<Result<void>> open();

    // Valid after a successful `open`.
    const SftpExtensions& extensions() const;
    // 262,144, or the server's smaller non-zero maximum packet length.
    std::uint32_t packet_cap() const;
    // Bytes one WRITE on a handle of `handle_len` bytes may carry (0: no write possible).
    std::uint64_t write_size(std::size_t handle_len) const;
    // Bytes the first READ of an open file asks for (at least 1).
    std::uint64_t first_read_size() const;
    // The time-out of each request once the session is open (ClientSettings).
    std::chrono::milliseconds request_timeout() const;

    // Names and paths in answers (REALPATH, READLINK, READDIR) are the server's exact bytes,
    // which need not be UTF-8; a text for the page decodes them (utf8::lossy). With a
    // `cancel` flag these end early when it is set (SftpError::cancelled).
    asio::awaitable<Result<std::string>> realpath(std::string path, CancelFlag cancel = {});
    asio::awaitable<Result<Attrs>> stat(std::string path, CancelFlag cancel = {});
    asio::awaitable<Result<Attrs>> lstat(std::string path, CancelFlag cancel = {});
    // The first name of the answer; an answer without names is "Unexpected packet".
    asio::awaitable<Result<std::string>> readlink(std::string path);
    // OPENDIR, READDIR until end-of-file, CLOSE; the entries as the server sent them. More
    // entries or name bytes than `limits` allow end the read (the handle is closed) with
    // SftpError::too_large: kTooManyEntries or kNamesTooLarge (error.h).
    asio::awaitable<Result<std::deque<NameEntry>>> read_dir(std::string path, DirLimits limits = {});
    asio::awaitable<Result<void>> rename(std::string from, std::string to);
    asio::awaitable<Result<void>> mkdir(std::string path, Attrs attrs);
    asio::awaitable<Result<void>> remove(std::string path);
    // Sends REMOVE and does not wait for its answer (a clean-up whose outcome does not
    // matter). Requests sent after it are answered after it.
    void remove_unawaited(std::string path);
    asio::awaitable<Result<void>> rmdir(std::string path);
    asio::awaitable<Result<void>> setstat(std::string path, Attrs attrs);
    // statvfs@openssh.com; the caller checks that the server offered it.
    asio::awaitable<Result<StatVfs>> statvfs(std::string path);

    // Ends the session now: the stream is closed, requests in flight fail.
    void shutdown();
    // False once the session has ended or is ending (any thread may ask).
    bool usable() const;

    // The strand that holds the session's state. A coroutine spawned on it (a whole
    // transfer) makes its requests and reads without a hop between threads each.
    asio::any_io_executor executor() const;

    struct Core;
    // The client's core, for the open files of this session (file.h).
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    explicit SftpSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

using SftpSessionPtr = std::shared_ptr<SftpSession>;

}  // namespace velmora::sftp
