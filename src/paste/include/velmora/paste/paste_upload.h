#pragma once
// The part both paste commands share: the free name in the prepared paste folder, claimed
// by creating "{candidate}.part" exclusively on the server, the copy into it, and the
// rename to the candidate once the file is complete. A paste never replaces anything.
#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <velmora/base/error.h>
#include <velmora/sftp/session.h>
#include <velmora/transfer/failure.h>
#include <velmora/transfer/texts.h>
#include <velmora/transfer/upload.h>

namespace velmora::paste {

// How long a ".part" file of the candidate name is watched: unchanged in size over this
// span, it counts as left over and is removed; grown, another paste is writing it.
inline constexpr std::chrono::milliseconds kPartSettle{1500};

// Pastes the open local file `fd` (`total` bytes for the percentage) as `name` into the
// paste folder `dir`. Result: the final remote path. Fails as cancelled (during the copy)
// or with one German text: "„{}“ ist kein gültiger Dateiname." (before the folder is
// touched), the texts of prepare_paste_folder, "In {} lässt sich keine Datei anlegen: {}",
// "Übertragung fehlgeschlagen: {}" from the copy, or the rename's sftp_error_text. No
// failure leaves a file under a final name; the ".part" file is removed after a failed copy
// or rename.
asio::awaitable<transfer::TransferResult<std::string>> paste_upload(asio::thread_pool& blocking,
                                                                    sftp::SftpSessionPtr session, std::string dir,
                                                                    std::string name, int fd, std::uint64_t total,
                                                                    transfer::ProgressSink* progress,
                                                                    CancelFlag cancel);

}  // namespace velmora::paste
