#pragma once
// The one shared state of the process, registered with the framework by setup_app and
// reached by every command through the managed-state registry. Every mutable table sits
// behind its own lock, held only for one lookup, insertion or removal and never across a
// wait (the loaded speech model's lock is the one exception: it is held for a whole load
// or recognition).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/base/cancel_flag.h"
#include "velmora/log/event_log.h"
#include "velmora/platform/file_lock.h"
#include "velmora/secrets/secrets.h"
#include "velmora/ssh/connection_table.h"
#include "velmora/voice/model_cache.h"

namespace velmora::app {

// A value behind its own lock.
template <typename T>
class Locked {
public:
    // Runs fn with the value while holding the lock; keep fn short and free of waits.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }
    template <typename Fn>
    decltype(auto) with(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

class AppState {
public:
    // `edit_dir`: this run's private remote-edit folder, which the release removes, or the
    // text that says why there is none.
    AppState(std::filesystem::path data_dir, log::EventLogPtr log, ErrorOr<std::filesystem::path> edit_dir,
             std::optional<platform::FileLock> edit_lock, std::shared_ptr<secrets::Secrets> secrets);
    // Closes the held ".lock" first, then removes edit_dir (when there is one) with its
    // content (failures ignored), then releases the fields.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path data_dir;
    const log::EventLogPtr log;

    // Connection id -> live connection; the table also hands out the connection ids
    // (1, 2, ...; its take_id is the process's connection counter).
    const ssh::ConnectionTablePtr connections = std::make_shared<ssh::ConnectionTable>();
    // Tab key -> id of the tab's latest connection.
    const ssh::TabConnectionsPtr tab_connections = std::make_shared<ssh::TabConnections>();
    // Remembered passphrases and passwords (memory, then the credential store).
    const std::shared_ptr<secrets::Secrets> secrets;

    // Transfer number -> cancel flag (see cancel_flag).
    Locked<std::map<std::uint32_t, CancelFlag>> transfers;

    // Speech models: the loaded one, running downloads by catalogue id, and the ids whose
    // file failed to load. The ids are the catalogue's own fixed texts.
    // Lock order: downloads before broken_models, model_cache before broken_models;
    // downloads and model_cache are never held together.
    const std::shared_ptr<voice::ModelCache> model_cache = std::make_shared<voice::ModelCache>();
    Locked<std::map<std::string_view, CancelFlag>> downloads;
    const std::shared_ptr<voice::BrokenModels> broken_models = std::make_shared<voice::BrokenModels>();

    // This run's private folder for remote-edit copies ("velmora-edit-" and six random
    // characters, below the runtime or cache folder); empty when there is none.
    const std::filesystem::path edit_dir;
    // edit_dir, or the text that says why there is none.
    ErrorOr<std::filesystem::path> private_edit_dir() const;
    // Tab key -> remote path -> stop flag of that file's edit watcher.
    Locked<std::map<std::uint32_t, std::map<std::string, CancelFlag>>> edits;

    // Tunnel ids, 1, 2, ...; advanced with fetch_add.
    std::atomic<std::uint32_t> next_tunnel_id{1};

    // True while the ".lock" of edit_dir is held.
    bool holds_edit_lock() const { return edit_lock_.has_value(); }

private:
    std::optional<platform::FileLock> edit_lock_;
    std::string edit_dir_problem_;
};

// The cancel flag of a transfer number, created unset on first use, so that a cancel that
// arrives before its transfer starts still counts. Never fails.
CancelFlag cancel_flag(AppState& state, std::uint32_t transfer);

// Removes the transfer number's entry, if any; a transfer command's very last step,
// whatever its outcome. Never fails.
void end_transfer(AppState& state, std::uint32_t transfer);

}  // namespace velmora::app
