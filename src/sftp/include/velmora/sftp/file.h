#pragma once
// An open remote file of an SFTP session, with the client's pipelined writer and
// sequential reader.
//
// Writer: `write` hands bytes over; they go out as WRITE requests at the running offset,
// each as large as the session allows for this handle (SftpSession::write_size), with up
// to 16 unanswered at a time: handing over waits only while 16 are in flight. `shutdown`
// sends what is left, waits until every WRITE is confirmed, then sends CLOSE and waits
// for it; a failed WRITE or CLOSE is its error.
//
// Reader: `read` gives the next bytes of the file from the start, at most `max` at a
// time, an empty span at the end. The first READ asks for SftpSession::first_read_size
// bytes and is alone in flight; once a DATA answer with content has come, every further
// READ asks for as many bytes as that answer carried and up to 16 are kept in flight. A
// READ answer's content is copied once, from the stream into a buffer of the file that is
// reused, and `read` hands out views into it: a view stays valid until the second
// following call of `read` (so a caller may write one view out while it reads the next).
//
// Failures of the writer and reader are the client's errors; once the writer or reader
// failed, every further call gives that failure again. A call after the file was closed
// fails with kFileClosed; a packet limit too small to carry any data with kWriteTooSmall.
//
// With a cancel flag (given to `open`), every wait of the file, the OPEN's included, ends
// within SftpSession's kCancelPoll of the flag being set, with SftpError::cancelled. The requests it gave up are
// forgotten; their answers are dropped when they come.
//
// Dropping an open file sends CLOSE without waiting for its answer. The file keeps its
// session alive. Calls on one file are made one after the other (from one coroutine); the
// file may be used from any executor.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "velmora/sftp/session.h"

namespace velmora::sftp {

// SSH_FXF_* open flags.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

class RemoteFile {
public:
    struct State;

    // OPEN with `flags` and `attrs`. Fails with the client's error, or with the limit
    // "handle limit reached" when the server's handle limit is in use already.
    static asio::awaitable<Result<RemoteFile>> open(SftpSessionPtr session, std::string path, std::uint32_t flags,
                                                    Attrs attrs = {}, CancelFlag cancel = {});

    // No file (a value to move an open one into).
    RemoteFile() = default;
    RemoteFile(RemoteFile&&) noexcept = default;
    RemoteFile& operator=(RemoteFile&&) noexcept;
    ~RemoteFile();

    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes);
    asio::awaitable<Result<void>> shutdown();

    asio::awaitable<Result<std::span<const std::uint8_t>>> read(std::size_t max);
    // CLOSE and its answer (after reading, or to close a file that was not written).
    asio::awaitable<Result<void>> close();

    // READ requests sent so far (for tests of the pipelining).
    std::uint64_t reads_sent() const;

private:
    explicit RemoteFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sftp
