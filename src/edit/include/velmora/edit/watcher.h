#pragma once
// The edit watcher of one local copy: every 400 ms it reads the copy's last-write time and
// size; a change is confirmed by the SHA-256 of the content (80 ms after it was seen) and,
// when the content differs from what the server last got, uploaded to the remote path
// through the connection the tab uses at that moment (the tab's entry in tab_connections,
// else the connection the file was opened with). So a watcher outlives a reconnect of its
// tab: a change that finds no connection, or whose upload fails because the connection is
// lost under it, reports "error" once and is uploaded as soon as the tab is connected
// again (an upload that fails while the connection stays is given up until the next save).
// A save goes only to the server the copy came from: when the tab's connection reaches
// another server (another address, port, user or host key), the change is not uploaded and
// "error" says so once; it goes up if the tab comes back to the file's own server. The copy
// is read and uploaded only as the regular file of the user's that it is, never through a
// link put in its place.
// Events go to the page as EditEvent messages:
//   {"kind":"uploading","name":N}  {"kind":"saved","name":N}
//   {"kind":"error","name":N,"message":German text}
// The watcher ends only when its stop flag is set (read once per cycle, after the pause).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <velmora/base/cancel_flag.h>
#include <velmora/base/channel.h>
#include <velmora/base/error.h>
#include <velmora/base/runtime.h>
#include <velmora/sftp/session.h>
#include <velmora/ssh/connection_table.h>

namespace velmora::edit {

// Uploads the local copy to the remote path on an open session, without progress and with a
// cancel flag that is never set. The error is the upload's German text.
using EditUpload = std::function<asio::awaitable<ErrorOr<void>>(
    sftp::SftpSessionPtr session, std::filesystem::path local, std::string remote, CancelFlag cancel)>;

struct WatcherStart {
    std::filesystem::path local_path;
    std::string name;    // for the events
    std::string remote;  // uploads write here, exactly as given to edit_open
    std::uint32_t tab_key = 0;
    std::uint32_t opening_id = 0;
    ssh::ServerIdentity server;  // of the connection the copy was downloaded through
    CancelFlag stop;
    ChannelPtr on_event;
    ssh::TabConnectionsPtr tab_connections;
    ssh::ConnectionTablePtr connections;
    EditUpload upload;
    std::chrono::milliseconds poll{400};
    std::chrono::milliseconds settle{80};
};

// The messages of the page's onEvent channel, with their keys in this order: kind, name,
// and message for an error.
nlohmann::ordered_json edit_event(std::string_view kind, std::string_view name);
nlohmann::ordered_json edit_error_event(std::string_view name, std::string_view message);

// Reads the copy's digest and then its last-write time and size on the blocking pool, then
// spawns the watcher as a detached task on the runtime. Fails with the I/O error's own text
// when either read fails; then no watcher runs.
asio::awaitable<ErrorOr<void>> start_edit_watcher(Runtime& runtime, WatcherStart start);

}  // namespace velmora::edit
