#pragma once
// The set-up hook: fixes the data folder, clears remote-edit folders of earlier runs,
// prepares this run's folder and its lock, opens the event log, installs the fatal-error
// handler, writes the start record and registers the one AppState.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/app/app_state.h"
#include "velmora/base/error.h"
#include "velmora/framework/app.h"
#include "velmora/platform/credential_store.h"

namespace velmora::app {

inline constexpr std::string_view app_version = "0.21.1";
// Names of remote-edit folders: this prefix and six random characters.
inline constexpr std::string_view edit_dir_prefix = "velmora-edit-";

// What the set-up needs from the process and the framework.
struct SetupInputs {
    // The value of VELMORA_DATA_DIR when the variable is present (used unchanged, also empty).
    std::optional<std::filesystem::path> data_dir_override;
    // The per-user application-data folder joined with the identifier.
    std::function<ErrorOr<std::filesystem::path>()> default_data_dir;
    // Where this run's remote-edit folder is made (platform::edit_base_dir), or why there
    // is no such place.
    ErrorOr<std::filesystem::path> edit_base = std::filesystem::path();
    unsigned cpus = 1;
    std::shared_ptr<platform::CredentialStore> credential_store;
};

// The inputs of this process: environment, the framework's data folder, the place for the
// remote-edit folder, the processor count, the Secret Service store.
SetupInputs inputs_from_process(const framework::AppHandle& app);

// Steps of the set-up up to building the state. Fails only when the data folder cannot be
// determined or created; every later step ignores its own failure. The remote-edit folder
// is made fresh below `edit_base` (platform::make_private_folder) and its ".lock" held;
// when that fails the state records why, and remote editing fails with that text.
ErrorOr<std::shared_ptr<AppState>> prepare_app_state(const SetupInputs& inputs);

// Removes remote-edit folders of earlier runs from `base`: real folders of this user whose
// name begins with the prefix (case-sensitive) and is not `own_name`, and whose ".lock" is
// absent or held by nobody. Failures are ignored.
void remove_stale_edit_dirs(const std::filesystem::path& base, std::string_view own_name);

// The framework's set-up hook: prepare_app_state over inputs_from_process, then registers
// the state with the managed-state registry.
ErrorOr<void> setup_app(framework::AppHandle& app);

}  // namespace velmora::app
