// Remote editing, pasting files and the clipboard image into a remote folder, and the
// clipboard's file list. The clipboard is read on the UI thread and waited for on the
// blocking pool; everything that talks to a server runs as a task on the runtime.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clipboard_wait.h"
#include "commands.h"
#include "run_task.h"
#include "velmora/app/app_state.h"
#include "velmora/base/deadline.h"
#include "velmora/base/fd.h"
#include "velmora/edit/edit_copy.h"
#include "velmora/edit/watcher.h"
#include "velmora/paste/clipboard_readers.h"
#include "velmora/paste/names.h"
#include "velmora/paste/paste_upload.h"
#include "velmora/platform/os_error.h"
#include "velmora/platform/text_editor.h"
#include "velmora/transfer/connection_sessions.h"
#include "velmora/transfer/download.h"
#include "velmora/transfer/texts.h"
#include "velmora/transfer/upload.h"
#include "local_file_path.h"
#include <velmora/base/texts.h>

namespace velmora::app::commands {

namespace {

// What a task answers when its blocking job ended before it returned.
constexpr const char* kJobEnded = texts::kWorkEndedEarly.c_str();

void answer_quoted(Call& c, ErrorOr<std::string> path) { c.resolve(transfer::shell_quote_if_needed(*path)); }

// The local file a paste reads: open, with the size the percentage counts against.
struct PasteSource {
    std::shared_ptr<Fd> fd;
    std::uint64_t total = 0;
};

// Blocking pool: the metadata of `local` (links followed), the folder refusal, the open.
ErrorOr<PasteSource> open_local_source(const std::filesystem::path& local) {
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0)
        return fail(texts::kUnreadable(local.string(), platform::os_error_text(errno)));
    if (S_ISDIR(st.st_mode)) return fail(texts::kFoldersOnlyInFileManager());
    auto fd = std::make_shared<Fd>(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*fd) return fail(texts::kUnreadable(local.string(), platform::os_error_text(errno)));
    return PasteSource{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The connection, its browse session, then (for a local file) the source, then the paste.
asio::awaitable<ErrorOr<std::string>> paste_steps(std::shared_ptr<AppState> state, Runtime* runtime, std::uint32_t id,
                                                  CancelFlag cancel, std::string dir, std::string name,
                                                  std::optional<std::filesystem::path> local,
                                                  std::optional<PasteSource> source, ChannelPtr on_progress) {
    auto connection = ssh::connection_by_id(*state->connections, id);
    if (!connection) co_return std::unexpected(connection.error());
    auto opening = transfer::browse_session(*connection);
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(session.error());
    if (local) {
        auto open_work = [path = *local] { return open_local_source(path); };
        auto job = on_pool(runtime->blocking(), std::move(open_work));
        auto opened = co_await std::move(job);
        if (!opened) co_return fail(kJobEnded);
        if (!*opened) co_return std::unexpected(opened->error());
        source = std::move(**opened);
        name = paste::local_file_name(local->string());
    }
    transfer::ProgressSink sink{on_progress};
    auto pasting = paste::paste_upload(runtime->blocking(), *session, dir, name, source->fd->get(), source->total,
                                       &sink, cancel);
    auto pasted = co_await std::move(pasting);
    co_return transfer::in_words(std::move(pasted));
}

// A paste ends by removing its transfer's entry, whatever happened.
asio::awaitable<ErrorOr<std::string>> paste_task(std::shared_ptr<AppState> state, Runtime* runtime, std::uint32_t id,
                                                 std::uint32_t transfer, CancelFlag cancel, std::string dir,
                                                 std::string name, std::optional<std::filesystem::path> local,
                                                 std::optional<PasteSource> source, ChannelPtr on_progress) {
    auto steps = paste_steps(state, runtime, id, cancel, std::move(dir), std::move(name), std::move(local),
                             std::move(source), std::move(on_progress));
    auto outcome = co_await std::move(steps);
    end_transfer(*state, transfer);
    co_return outcome;
}

// The PNG bytes as an anonymous in-memory file, so the copy reads them like a local file;
// nothing is written to the disk.
ErrorOr<Fd> memory_file(const std::string& bytes) {
    Fd fd(::memfd_create("velmora-paste-image", MFD_CLOEXEC));
    if (!fd) return fail(platform::os_error_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(platform::os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(platform::os_error_text(errno));
    return fd;
}

}  // namespace

void paste_file(Call& call, paste_file_args& args) {
    auto& [id, transfer, local, dir, on_progress] = args;
    auto state = call.shared_state();
    CancelFlag cancel = cancel_flag(*state, transfer);
    run_task(call, paste_task(state, &call.runtime(), id, transfer, cancel, dir, {}, local, std::nullopt, on_progress),
             answer_quoted);
}

void paste_image(Call& call, paste_image_args& args) {
    auto& [id, transfer, dir, name, on_progress] = args;
    // The clipboard first, before any table or connection is touched.
    run_blocking(call, [id, transfer, dir, name, on_progress](Call& c) {
        auto png = paste::read_clipboard_png([&] { return wait_clipboard_image(c.clipboard().get()); });
        if (!png) return c.reject(png.error());
        if (!*png) return c.resolve(nullptr);
        auto state = c.shared_state();
        CancelFlag cancel = cancel_flag(*state, transfer);
        auto memory = memory_file(**png);
        if (!memory) {
            end_transfer(*state, transfer);
            return c.reject(memory.error());
        }
        PasteSource source{std::make_shared<Fd>(std::move(*memory)), (*png)->size()};
        run_task(c,
                 paste_task(state, &c.runtime(), id, transfer, cancel, dir, name, std::nullopt, std::move(source),
                            on_progress),
                 answer_quoted);
    });
}

void clipboard_files(Call& call, clipboard_files_args&) {
    run_blocking(call, [](Call& c) {
        auto paths = paste::read_clipboard_files([&] { return wait_clipboard_files(c.clipboard().get()); });
        nlohmann::json list = nlohmann::json::array();
        for (const auto& path : paths) list.push_back(path.string());
        // A path that is not valid UTF-8 cannot be sent; the JSON writer's text says so.
        try {
            (void)list.dump();
        } catch (const nlohmann::json::exception& e) {
            return c.reject(e.what());
        }
        c.resolve(std::move(list));
    });
}

namespace {

// The watcher's upload: the whole copy through upload_path, without progress.
asio::awaitable<ErrorOr<void>> upload_copy(Runtime* runtime, sftp::SftpSessionPtr session, std::filesystem::path local,
                                           std::string remote, CancelFlag cancel) {
    auto uploading = transfer::upload_path(runtime->blocking(), std::move(session), std::move(local), std::move(remote),
                                           nullptr, std::move(cancel));
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(transfer::error_of(uploaded.error()));
    co_return ErrorOr<void>{};
}

// A downloaded copy and the server it came from, which alone gets its saves.
struct EditCopy {
    std::filesystem::path path;
    ssh::ServerIdentity server;
};

// The first half of opening a remote file for editing, which runs under the call's transfer
// number: the copy's private folder, the check of the name the copy takes, the connection,
// its browse session and the download (which a cancel of that number stops). The editor
// starts only once the copy is complete.
asio::awaitable<ErrorOr<EditCopy>> fetch_edit_copy(std::shared_ptr<AppState> state, Runtime* runtime, std::uint32_t id,
                                                   std::uint32_t tab_key, std::string remote, CancelFlag cancel,
                                                   ChannelPtr on_progress) {
    auto edit_dir = state->private_edit_dir();
    if (!edit_dir) co_return std::unexpected(edit_dir.error());
    auto folder = edit::make_copy_folder(*edit_dir, tab_key, remote);
    if (!folder) co_return std::unexpected(folder.error());
    auto copy = local_file_path(*folder, edit::edit_file_name(remote));
    if (!copy) co_return std::unexpected(copy.error());
    auto connection = ssh::connection_by_id(*state->connections, id);
    if (!connection) co_return std::unexpected(connection.error());
    auto opening = transfer::browse_session(*connection);
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(session.error());
    transfer::ProgressSink sink{on_progress};
    auto downloading = transfer::download_path(runtime->blocking(), *session, remote, *copy, &sink, cancel);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected(transfer::error_of(downloaded.error()));
    // The copy is the user's alone and never executable, whatever the server's mode was;
    // this also makes sure that what landed there is a regular file, not a link.
    if (auto made_private = edit::make_copy_private(*copy); !made_private)
        co_return std::unexpected(made_private.error());
    co_return EditCopy{*copy, (*connection)->server};
}

asio::awaitable<ErrorOr<void>> edit_open_task(std::shared_ptr<AppState> state, Runtime* runtime, std::uint32_t id,
                                              std::uint32_t tab_key, std::string remote, std::uint32_t transfer,
                                              ChannelPtr on_progress, ChannelPtr on_event) {
    CancelFlag cancel = cancel_flag(*state, transfer);
    auto fetching = fetch_edit_copy(state, runtime, id, tab_key, remote, cancel, std::move(on_progress));
    auto copy = co_await std::move(fetching);
    end_transfer(*state, transfer);
    if (!copy) co_return std::unexpected(copy.error());

    // Safe form: the desktop's plain-text editor, never the handler of the file's own type,
    // launched as the desktop launches it, so a downloaded script or launcher is shown, not
    // run. (On the blocking pool: finding the handler reads the desktop's application files
    // and the launch may first connect to the session bus; GIO's launch without a launch
    // context needs no main loop.)
    auto editor_work = [path = copy->path] { return platform::open_in_text_editor(path); };
    auto starting_editor = on_pool(runtime->blocking(), std::move(editor_work));
    auto editor = co_await std::move(starting_editor);
    if (!editor) co_return fail(kJobEnded);
    if (!*editor) co_return fail(texts::kEditorNotOpened(editor->error().message));

    auto stop = make_cancel_flag();
    state->edits.with([&](auto& edits) {
        auto& files = edits[tab_key];
        auto& slot = files[remote];
        if (slot) slot->store(true);  // the earlier watcher of this file ends
        slot = stop;
    });

    edit::WatcherStart start;
    start.local_path = copy->path;
    start.server = copy->server;
    start.name = edit::edit_file_name(remote);
    start.remote = remote;
    start.tab_key = tab_key;
    start.opening_id = id;
    start.stop = stop;
    start.on_event = std::move(on_event);
    start.tab_connections = state->tab_connections;
    start.connections = state->connections;
    start.upload = [runtime](sftp::SftpSessionPtr session, std::filesystem::path local, std::string target,
                             CancelFlag flag) {
        return upload_copy(runtime, std::move(session), std::move(local), std::move(target), std::move(flag));
    };
    auto starting = edit::start_edit_watcher(*runtime, std::move(start));
    co_return co_await std::move(starting);
}

}  // namespace

void edit_open(Call& call, edit_open_args& args) {
    auto& [id, tab_key, remote, transfer, on_progress, on_event] = args;
    run_task(call,
             edit_open_task(call.shared_state(), &call.runtime(), id, tab_key, remote, transfer, on_progress, on_event),
             [](Call& c, ErrorOr<void>) { c.resolve(nullptr); });
}

}  // namespace velmora::app::commands
