// Uploads: the chunked copy into a remote file, one file through its ".part" name, the
// remote folders of a folder upload, and the folder upload itself.
#include "velmora/transfer/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velmora/base/fd.h>
#include <velmora/base/utf8.h>

#include "session_strand.h"
#include "local_io.h"
#include <velmora/base/texts.h>

namespace velmora::transfer {

using namespace velmora::sftp;

namespace {

constexpr std::size_t kChunk = 32'768;
// What one read of the local file on the blocking pool takes: 32 chunks.
constexpr std::size_t kLocalBatch = 32 * kChunk;

IoResult<std::size_t> read_some(int fd, std::uint8_t* buffer, std::size_t size) {
    for (;;) {
        const auto n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(detail::os_error(errno));
    }
}

// Fills `buffer` unless the file ends first; a short count means the end was reached.
IoResult<std::size_t> read_full(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        auto n = read_some(fd, buffer + got, size - got);
        if (!n) return n;
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

struct OpenedLocal {
    Fd fd;
    std::uint64_t size = 0;
};

// Opens for reading without hanging on a FIFO that has no writer; the size is
// fstat's, and its failure is the system's text alone.
IoResult<OpenedLocal> open_local(const std::string& path, std::string& size_error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(detail::os_error(errno));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        size_error = platform::os_error_text(errno);
        return OpenedLocal{std::move(fd), 0};
    }
    return OpenedLocal{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The upload's ".part", created exclusively, so that a link or a file that another account
// put in its place is never written through. A regular file there is what an upload that
// was cut off left behind: it is removed and the ".part" created once more, exclusively.
asio::awaitable<TransferResult<RemoteFile>> create_part(SftpSessionPtr session, std::string part, CancelFlag cancel) {
    constexpr std::uint32_t kFlags = kOpenWrite | kOpenCreate | kOpenExclusive;
    const std::string shown = utf8::lossy(part);
    // A cancelled OPEN may still create the ".part" on the server.
    auto given_up = [&] {
        session->remove_unawaited(part);
        return cancelled_failure();
    };
    auto opening = RemoteFile::open(session, part, kFlags, Attrs{}, cancel);
    auto file = co_await std::move(opening);
    if (file) co_return std::move(*file);
    if (file.error().kind == SftpError::Kind::cancelled) co_return given_up();
    auto lstating = session->lstat(part, cancel);
    auto there = co_await std::move(lstating);
    if (!there && there.error().kind == SftpError::Kind::cancelled) co_return cancelled_failure();
    // Nothing in the way: the OPEN failed for a reason of its own.
    if (!there) co_return std::unexpected(failure_of(file.error()));
    if (!there->permissions || !is_file_mode(*there->permissions)) co_return fail(texts::kPartInTheWay(shown));
    auto removing = session->remove(part);
    auto removed = co_await std::move(removing);
    if (!removed) co_return fail(texts::kNotCreatable(shown, sftp_error_text(removed.error())));
    auto reopening = RemoteFile::open(session, part, kFlags, Attrs{}, cancel);
    auto again = co_await std::move(reopening);
    if (again) co_return std::move(*again);
    if (again.error().kind == SftpError::Kind::cancelled) co_return given_up();
    co_return fail(texts::kNotCreatable(shown, sftp_error_text(again.error())));
}

}  // namespace

asio::awaitable<IoResult<void>> copy_to_remote(asio::thread_pool& blocking, int local_fd, RemoteFile& remote,
                                               std::uint64_t total, std::uint64_t offset, ProgressSink* progress,
                                               CancelFlag cancel) {
    // The local file is read a batch at a time, so one hop to the blocking pool serves
    // 32 chunks; the chunks are handed to the writer one by one, each after a look at the
    // cancel flag, as before.
    std::vector<std::uint8_t> batch(kLocalBatch);
    std::uint64_t done = 0;
    for (;;) {
        if (cancelled(cancel)) co_return std::unexpected(IoError{IoError::Kind::interrupted, {}});
        auto read_work = [local_fd, data = batch.data()] { return read_full(local_fd, data, kLocalBatch); };
        auto got = co_await detail::on_blocking(blocking, std::move(read_work));
        if (!got) co_return std::unexpected(got.error());
        for (std::size_t at = 0; at < *got; at += kChunk) {
            if (at > 0 && cancelled(cancel)) co_return std::unexpected(IoError{IoError::Kind::interrupted, {}});
            const std::size_t n = std::min(kChunk, *got - at);
            auto writing = remote.write(std::span<const std::uint8_t>(batch.data() + at, n));
            auto written = co_await std::move(writing);
            if (!written) co_return std::unexpected(io_error(written.error()));
            done += n;
            if (progress) progress->report(offset + done, total);
        }
        if (*got < kLocalBatch) {
            auto closing = remote.shutdown();
            auto closed = co_await std::move(closing);
            if (!closed) co_return std::unexpected(io_error(closed.error()));
            co_return IoResult<void>{};
        }
    }
}

asio::awaitable<TransferResult<void>> ensure_remote_dir(SftpSessionPtr session, std::string path) {
    auto stating = session->stat(path);
    auto st = co_await std::move(stating);
    if (st) {
        if (st->permissions && is_dir_mode(*st->permissions)) co_return TransferResult<void>{};
        co_return fail(texts::kIsAFile(path));
    }
    auto making = session->mkdir(path, Attrs{});
    auto made = co_await std::move(making);
    if (!made) co_return fail(texts::kFolderNotCreated(path, sftp_error_text(made.error())));
    co_return TransferResult<void>{};
}

asio::awaitable<TransferResult<void>> upload_file(asio::thread_pool& blocking, SftpSessionPtr session,
                                                  std::filesystem::path local, std::string remote,
                                                  ProgressSink* progress, CancelFlag cancel,
                                                  std::optional<ProgressBase> base) {
    // The requests before the copy end at a cancel; those after it run to their end (a
    // rename that was sent may happen, so it is never reported as cancelled).
    auto lstating = session->lstat(remote, cancel);
    auto link = co_await std::move(lstating);
    if (!link && link.error().kind == SftpError::Kind::cancelled) co_return cancelled_failure();
    auto stating = session->stat(remote, cancel);
    auto target = co_await std::move(stating);
    if (!target && target.error().kind == SftpError::Kind::cancelled) co_return cancelled_failure();
    if (target && target->permissions && is_dir_mode(*target->permissions)) co_return fail(texts::kIsAFolder(remote));

    const std::string local_text = local.string();
    std::string size_error;
    auto open_work = [local_text, &size_error] { return open_local(local_text, size_error); };
    auto opened = co_await detail::on_blocking(blocking, std::move(open_work));
    if (!opened) co_return fail(texts::kUnreadable(local_text, opened.error().text));
    if (!size_error.empty()) co_return fail(size_error);

    std::string final_path = remote;
    if (target) {
        auto resolving = session->realpath(remote, cancel);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return std::unexpected(failure_of(resolved.error()));
        final_path = std::move(*resolved);
    }
    const std::string part = final_path + ".part";

    auto creating = create_part(session, part, cancel);
    auto file = co_await std::move(creating);
    if (!file) co_return std::unexpected(std::move(file.error()));
    const std::uint64_t total = base ? base->total : opened->size;
    const std::uint64_t offset = base ? base->offset : 0;
    auto copying = copy_to_remote(blocking, opened->fd.get(), *file, total, offset, progress, cancel);
    auto copied = co_await std::move(copying);
    if (!copied) {
        // The handle goes first: its CLOSE is sent before the REMOVE, for servers that
        // cannot remove an open file. Neither is awaited: a server that has stopped
        // answering fails the upload after one time-out, and a cancel ends it at once.
        { RemoteFile gone(std::move(*file)); }
        session->remove_unawaited(part);
        co_return std::unexpected(failure_of(copied.error()));
    }

    std::optional<Result<void>> cleared;
    if (target) {
        Attrs mode;
        if (target->permissions) mode.permissions = *target->permissions & 07777;
        auto setting = session->setstat(part, mode);
        co_await std::move(setting);
        auto removing = session->remove(final_path);
        cleared = co_await std::move(removing);
    } else if (link) {
        auto removing = session->remove(final_path);
        cleared = co_await std::move(removing);
    }
    if (cleared && !*cleared) {
        session->remove_unawaited(part);
        co_return std::unexpected(failure_of(cleared->error()));
    }
    auto renaming = session->rename(part, final_path);
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return fail(texts::kNotRenamed(part, sftp_error_text(renamed.error())));
    co_return TransferResult<void>{};
}

namespace {

asio::awaitable<TransferResult<TransferSummary>> upload_here(asio::thread_pool& blocking, SftpSessionPtr session,
                                                             std::filesystem::path local, std::string remote,
                                                             ProgressSink* progress, CancelFlag cancel) {
    const std::string local_text = local.string();
    auto kind_work = [local_text]() -> IoResult<bool> {
        struct stat st {};
        return ::stat(local_text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    auto is_folder = co_await detail::on_blocking(blocking, std::move(kind_work));
    if (!is_folder || !*is_folder) {
        auto uploading = upload_file(blocking, session, local, remote, progress, cancel);
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) co_return std::unexpected(uploaded.error());
        co_return TransferSummary{1, 0};
    }

    auto walking = walk_local_folder(blocking, local, cancel);
    auto tree = co_await std::move(walking);
    if (!tree) co_return std::unexpected(tree.error());
    auto making_root = ensure_remote_dir(session, remote);
    auto root = co_await std::move(making_root);
    if (!root) co_return std::unexpected(root.error());
    for (const auto& folder : tree->folders) {
        if (cancelled(cancel)) co_return cancelled_failure();
        auto making = ensure_remote_dir(session, remote + "/" + folder);
        auto made = co_await std::move(making);
        if (!made) co_return std::unexpected(made.error());
    }
    std::uint64_t total = 0;
    for (const auto& f : tree->files) total += f.second;
    std::uint64_t done = 0;
    for (const auto& [rel, size] : tree->files) {
        if (cancelled(cancel)) co_return cancelled_failure();
        auto uploading = upload_file(blocking, session, local / rel, remote + "/" + rel, progress, cancel,
                                     ProgressBase{total, done});
        auto uploaded = co_await std::move(uploading);
        if (!uploaded && (uploaded.error().is_cancelled() || cancelled(cancel))) co_return cancelled_failure();
        if (!uploaded) co_return fail(file_error_text(rel, std::move(uploaded.error().message), false));
        done += size;
    }
    co_return TransferSummary{static_cast<std::uint32_t>(tree->files.size()), tree->skipped};
}

}  // namespace

asio::awaitable<TransferResult<TransferSummary>> upload_path(asio::thread_pool& blocking, SftpSessionPtr session,
                                                             std::filesystem::path local, std::string remote,
                                                             ProgressSink* progress, CancelFlag cancel) {
    auto body = upload_here(blocking, session, std::move(local), std::move(remote), progress, std::move(cancel));
    auto run = detail::on_session_strand(session, std::move(body));
    auto result = co_await std::move(run);
    co_return result;
}

}  // namespace velmora::transfer
