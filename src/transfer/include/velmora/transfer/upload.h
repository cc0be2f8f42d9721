#pragma once
// Uploads of local files and folders over an open SFTP session. Every file reaches its
// target through "{target}.part", renamed only after its content was written and its
// handle closed without error; a file that replaces another gets the old one's permission
// bits. Local file-system calls run on the blocking pool `blocking`. A cancellation is
// seen before every folder creation, file and 32,768-byte chunk, and while a request
// before or during a file's copy waits for its answer; it fails as cancelled. The
// clean-up after a failed copy (CLOSE, then REMOVE of the ".part") is sent, not awaited.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <velmora/base/error.h>

#include "velmora/sftp/file.h"
#include "velmora/sftp/session.h"
#include "velmora/transfer/failure.h"
#include "velmora/transfer/texts.h"

namespace velmora::transfer {

// The local tree below a folder, listed before anything is sent: folders (relative paths
// joined with "/", each after the folder holding it), files with their sizes, and the
// count of entries left out.
struct LocalTree {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint32_t skipped = 0;
};

// Lists `root` depth first with an explicit stack (no recursion). Links (to files or
// folders), names that are not valid UTF-8, FIFOs, sockets and devices are left out and
// counted; nothing behind a link is listed. Fails with "{folder} nicht lesbar: {cause}"
// (the folder being listed, "{root}/" for the root itself), or as cancelled when `cancel`
// is set before a folder is listed.
asio::awaitable<TransferResult<LocalTree>> walk_local_folder(asio::thread_pool& blocking, std::filesystem::path root,
                                                             CancelFlag cancel);

// Copies the open local file `local_fd` into `remote` (opened for writing) in chunks of
// 32,768 bytes and shuts `remote` down at the end. The local file is read 32 chunks at a
// time on the blocking pool. `progress` (may be null) gets the percentage of `offset` +
// bytes copied in `total` after each chunk. A set `cancel` ends the copy before the next
// chunk, or during a wait of `remote` when it was opened with the flag, with the
// interrupted kind; `remote` is then left as it is, for the caller to drop (its CLOSE
// is sent, not awaited).
asio::awaitable<transfer::IoResult<void>> copy_to_remote(asio::thread_pool& blocking, int local_fd,
                                                         sftp::RemoteFile& remote, std::uint64_t total,
                                                         std::uint64_t offset, transfer::ProgressSink* progress,
                                                         CancelFlag cancel);

// A folder at `path` on the server: an existing one is reused, a missing one made. Fails
// with "{path} ist eine Datei." or "Der Ordner {path} lässt sich nicht anlegen: {cause}".
asio::awaitable<TransferResult<void>> ensure_remote_dir(sftp::SftpSessionPtr session, std::string path);

// The percentage base of one file inside a larger upload.
struct ProgressBase {
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
};

// One local file to `remote` through "{final}.part" (the final path is the link's target
// when `remote` is a link to an existing file). The ".part" is created exclusively: a
// regular file there (left by an upload that was cut off) is removed and the ".part"
// created once more, failing with "{part} nicht anlegbar: {cause}" when that does not
// work; a link, a folder or anything else there fails with "{part} liegt im Weg und ist
// keine Teildatei von Velmora." and nothing is written. Without `base` the percentage is of
// the file's own size.
asio::awaitable<TransferResult<void>> upload_file(asio::thread_pool& blocking, sftp::SftpSessionPtr session,
                                                  std::filesystem::path local, std::string remote,
                                                  transfer::ProgressSink* progress, CancelFlag cancel,
                                                  std::optional<ProgressBase> base = std::nullopt);

// A local folder (links followed for `local` itself) with everything below it: all
// folders first, then the files; otherwise one file. Answers (files, skipped).
asio::awaitable<TransferResult<transfer::TransferSummary>> upload_path(asio::thread_pool& blocking,
                                                                       sftp::SftpSessionPtr session,
                                                                       std::filesystem::path local, std::string remote,
                                                                       transfer::ProgressSink* progress,
                                                                       CancelFlag cancel);

}  // namespace velmora::transfer
