#pragma once
// Downloads of remote files and folders over an open SFTP session. Every file is written
// to "{target}.part" and renamed over the target only when complete; after a failure or a
// cancellation the ".part" file is deleted and the old target is untouched. Others may
// write to the local folder too, so nothing is written through a link: the ".part" is
// created exclusively (a regular file of this user left there is replaced; a link or
// anything else fails with "{target}.part liegt im Weg und ist keine Teildatei von
// Velmora."), and the rename, done within the open folder, replaces a link at the target
// instead of following it. Names from the
// server become local names only through local_file_path, so no name can leave the
// target folder. Local file-system calls run on the blocking pool `blocking`, with at
// most one write per file in flight while the next chunks are read. A cancel ends a
// transfer before its next step and also while it waits for the server (the requests of
// its files are given up). (Downloaded files get no mark of where they came from: the
// desktop here has no such zone marker.)
#include <cstdint>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <velmora/base/error.h>

#include "velmora/sftp/file.h"
#include "velmora/sftp/session.h"
#include "velmora/transfer/failure.h"
#include "velmora/transfer/texts.h"
#include "velmora/transfer/upload.h"

namespace velmora::transfer {

// Bounds of one folder download's walk, far above real folders.
inline constexpr std::uint32_t kMaxWalkDepth = 256;
inline constexpr std::size_t kMaxWalkEntries = 1'000'000;
inline constexpr std::size_t kMaxWalkNameBytes = std::size_t{64} << 20;

// Copies `remote` (open for reading) into the local descriptor in chunks of up to 32,768
// bytes, written 32 chunks at a time (one hop to the blocking pool each); `progress` (may
// be null) gets the percentage of `done` + bytes copied in `total` after each chunk. A
// set `cancel` ends it before the next read, or during a read's wait when `remote` was
// opened with the flag, with the interrupted kind.
asio::awaitable<transfer::IoResult<void>> copy_to_local(asio::thread_pool& blocking, sftp::RemoteFile& remote,
                                                        int local_fd, std::uint64_t total, std::uint64_t done,
                                                        transfer::ProgressSink* progress, CancelFlag cancel);

// One remote file to `target` through "{target}.part".
asio::awaitable<TransferResult<void>> download_file(asio::thread_pool& blocking, sftp::SftpSessionPtr session,
                                                    std::string remote, std::filesystem::path target,
                                                    std::uint64_t total, std::uint64_t done,
                                                    transfer::ProgressSink* progress, CancelFlag cancel);

// A remote file or folder (links followed for `remote` itself) to `local`. Only a regular
// file is opened: another kind (a FIFO, a socket, a device) fails at once with "{remote}
// ist keine gewöhnliche Datei.". A folder is listed whole first (names refused by
// local_file_path, names the local file system cannot hold, case duplicates within one
// folder and entries that are neither files nor folders are skipped and counted), then its
// local folders are made, each entered through the one above it without following a link
// (a link in the way of a subfolder leaves it and everything below it out, counted once; a
// root that is a link fails with "{local} ist ein Link. Velmora schreibt nicht durch
// Links."), then its files fetched. Remote names keep their exact bytes, locally too. The walk fails with
// kWalkTooDeep below kMaxWalkDepth levels and with kWalkTooLarge beyond kMaxWalkEntries
// entries or kMaxWalkNameBytes of names (texts.h), so a server that lies cannot make it
// hold without end.
asio::awaitable<TransferResult<transfer::TransferSummary>> download_path(
    asio::thread_pool& blocking, sftp::SftpSessionPtr session, std::string remote, std::filesystem::path local,
    transfer::ProgressSink* progress, CancelFlag cancel);

}  // namespace velmora::transfer
