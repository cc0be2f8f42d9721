#include "velmora/edit/watcher.h"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <velmora/base/deadline.h>
#include <velmora/base/texts.h>
#include <velmora/transfer/connection_sessions.h>

#include "velmora/edit/digest.h"
#include "velmora/edit/edit_copy.h"

namespace velmora::edit {

nlohmann::ordered_json edit_event(std::string_view kind, std::string_view name) {
    return nlohmann::ordered_json{{"kind", kind}, {"name", name}};
}

nlohmann::ordered_json edit_error_event(std::string_view name, std::string_view message) {
    return nlohmann::ordered_json{{"kind", "error"}, {"name", name}, {"message", message}};
}

namespace {

struct Watcher {
    WatcherStart start;
    Runtime* runtime = nullptr;
    std::optional<FileStamp> last_seen;
    Digest synced{};
    bool pending = false;
    Digest pending_digest{};
    bool missing_reported = false;
    // The pending change has been reported as belonging to another server than the tab's.
    bool foreign_reported = false;
    // The connection the pending change's last upload failed on.
    std::optional<std::uint32_t> failed_on;
    CancelFlag upload_cancel = make_cancel_flag();

    void send(const nlohmann::ordered_json& event) {
        if (!start.on_event) return;
        try {
            start.on_event->send(event);
        } catch (...) {
            // The page is gone; the watcher goes on.
        }
    }

    // The tab's connection at this moment: the id of its entry in tab_connections, else the
    // id the file was opened with; null when no live connection has that id.
    std::pair<std::uint32_t, ssh::ConnectionPtr> current_connection() const {
        const std::uint32_t id = start.tab_connections
                                     ? start.tab_connections->get(start.tab_key).value_or(start.opening_id)
                                     : start.opening_id;
        return {id, start.connections ? start.connections->find(id) : nullptr};
    }

    asio::awaitable<void> pause(std::chrono::milliseconds span) {
        asio::steady_timer timer(co_await asio::this_coro::executor, span);
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
    }

    asio::awaitable<std::optional<Digest>> digest() {
        auto work = [path = start.local_path] { return file_digest(path); };
        auto job = on_pool(runtime->blocking(), std::move(work));
        auto outcome = co_await std::move(job);
        if (!outcome || !*outcome) co_return std::nullopt;
        co_return **outcome;
    }

    // One upload of a pending change through the tab's current connection, found afresh
    // for every upload so that the watcher follows the tab across reconnects.
    //
    // A failed upload does not simply drop the change: the connection may have been lost
    // under it (its id may even still be in the table for a moment). The change stays
    // pending, marked with that connection's id, and its one "error" counts as the report:
    // on that same connection it is given up at the next cycle, as after any refused
    // upload; once the tab has another connection it is uploaded again there. So a lost
    // connection costs one "error" and the copy's content reaches the server after the tab
    // reconnects, without another save.
    asio::awaitable<void> upload() {
        auto [id, connection] = current_connection();
        if (failed_on) {
            if (connection && id == *failed_on) {
                pending = false;
                failed_on.reset();
                co_return;
            }
            if (!connection) co_return;  // reported already; wait for the tab to come back
        }
        if (!connection) {
            if (!missing_reported) {
                missing_reported = true;
                send(edit_error_event(start.name, ssh::kConnectionGone));
            }
            co_return;
        }
        // The same path on another server is another file: the change waits for the tab
        // to reach the copy's own server again.
        if (connection->server != start.server) {
            if (!foreign_reported) {
                foreign_reported = true;
                send(edit_error_event(start.name, texts::kOtherServer(ssh::server_text(start.server))));
            }
            co_return;
        }
        // What goes up is the copy as it is now, opened without following a link and read
        // through that very descriptor: a link swapped in for the copy (to a key, say) is
        // never uploaded, and nothing can swap one in between this check and the read.
        auto copy = open_copy(start.local_path);
        if (!copy) co_return;  // stays pending; a regular copy saved again is seen anew
        const std::filesystem::path opened_copy = "/proc/self/fd/" + std::to_string(copy->get());
        send(edit_event("uploading", start.name));
        auto opening = transfer::browse_session(connection);
        auto session = co_await std::move(opening);
        if (!session) {
            give_up_on(id, session.error().message);
            co_return;
        }
        auto uploading = start.upload(*session, opened_copy, start.remote, upload_cancel);
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) {
            give_up_on(id, uploaded.error().message);
            co_return;
        }
        pending = false;
        failed_on.reset();
        synced = pending_digest;
        missing_reported = false;
        foreign_reported = false;
        send(edit_event("saved", start.name));
    }

    void give_up_on(std::uint32_t id, const std::string& message) {
        failed_on = id;
        missing_reported = true;
        send(edit_error_event(start.name, message));
    }

    asio::awaitable<void> run() {
        for (;;) {
            co_await pause(start.poll);
            if (start.stop->load()) co_return;
            auto stamp = file_stamp(start.local_path);
            if (!stamp) continue;
            if (last_seen && *last_seen == *stamp) {
                if (pending) co_await upload();
                continue;
            }
            co_await pause(start.settle);
            auto content = co_await digest();
            if (!content) continue;  // last_seen stays, so the next cycle tries again
            last_seen = *stamp;
            if (*content == synced) {
                pending = false;
                failed_on.reset();
                continue;
            }
            pending = true;
            pending_digest = *content;
            missing_reported = false;
            foreign_reported = false;
            failed_on.reset();
            co_await upload();
        }
    }
};

asio::awaitable<void> run_watcher(std::shared_ptr<Watcher> watcher) {
    try {
        co_await watcher->run();
    } catch (...) {
        // A watcher never takes the runtime down; it ends here.
    }
}

}  // namespace

asio::awaitable<ErrorOr<void>> start_edit_watcher(Runtime& runtime, WatcherStart start) {
    auto work = [path = start.local_path]() -> ErrorOr<std::pair<Digest, FileStamp>> {
        auto digest = file_digest(path);
        if (!digest) return std::unexpected(digest.error());
        auto stamp = file_stamp(path);
        if (!stamp) return std::unexpected(stamp.error());
        return std::pair{*digest, *stamp};
    };
    auto job = on_pool(runtime.blocking(), std::move(work));
    auto outcome = co_await std::move(job);
    if (!outcome) co_return fail(texts::kWorkEndedEarly());
    if (!*outcome) co_return std::unexpected((*outcome).error());
    auto watcher = std::make_shared<Watcher>();
    watcher->start = std::move(start);
    watcher->runtime = &runtime;
    watcher->synced = (*outcome)->first;
    watcher->last_seen = (*outcome)->second;
    asio::co_spawn(runtime.io(), run_watcher(watcher), asio::detached);
    co_return ErrorOr<void>{};
}

}  // namespace velmora::edit
