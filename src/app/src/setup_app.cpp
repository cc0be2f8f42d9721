#include "velmora/app/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "velmora/base/utf8.h"
#include "velmora/log/fatal.h"
#include "velmora/platform/file_lock.h"
#include "velmora/platform/folders.h"
#include "velmora/platform/os_error.h"
#include "velmora/platform/private_folder.h"
#include "velmora/platform/process.h"
#include <velmora/base/texts.h>

namespace velmora::app {
namespace {

constexpr std::string_view processor_arch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// A real folder (not a link) that belongs to this user.
bool is_own_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

ErrorOr<std::filesystem::path> resolve_data_dir(const SetupInputs& inputs) {
    if (inputs.data_dir_override) return *inputs.data_dir_override;
    if (!inputs.default_data_dir) return fail(texts::kDataFolderUnknown());
    return inputs.default_data_dir();
}

ErrorOr<void> create_data_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return {};  // the working folder: nothing to create
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    return {};
}

// This run's remote-edit folder, made fresh below `base` with a name nobody can predict;
// otherwise the text remote editing fails with.
ErrorOr<std::filesystem::path> make_edit_dir(const ErrorOr<std::filesystem::path>& base) {
    if (!base) return fail(texts::kNoPrivateEditFolder(base.error().message));
    auto made = platform::make_private_folder(*base, edit_dir_prefix);
    if (!made) return fail(texts::kNoPrivateEditFolder(made.error().message));
    return made;
}

nlohmann::json start_record(unsigned cpus) {
    return nlohmann::json{
        {"arch", processor_arch}, {"cpus", cpus < 1 ? 1u : cpus}, {"os", "linux"}, {"version", app_version}};
}

}  // namespace

SetupInputs inputs_from_process(const framework::AppHandle& app) {
    SetupInputs inputs;
    if (const char* value = std::getenv("VELMORA_DATA_DIR")) inputs.data_dir_override = value;
    inputs.default_data_dir = [&app] { return app.app_data_dir(); };
    inputs.edit_base = platform::edit_base_dir();
    inputs.cpus = platform::cpu_count();
    inputs.credential_store = platform::make_secret_service_store();
    return inputs;
}

void remove_stale_edit_dirs(const std::filesystem::path& base, std::string_view own_name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(base, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto path = it->path();
        const std::string name = path.filename().string();
        if (!name.starts_with(edit_dir_prefix) || name == own_name || !utf8::valid(name)) continue;
        // Only this user's real folders; a plain file or a link with the prefix stays.
        if (!is_own_folder(path)) continue;
        const auto lock = platform::probe_lock(path / ".lock");
        if (lock != platform::LockState::absent && lock != platform::LockState::free) continue;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

ErrorOr<std::shared_ptr<AppState>> prepare_app_state(const SetupInputs& inputs) {
    auto data_dir = resolve_data_dir(inputs);
    if (!data_dir) return std::unexpected(data_dir.error());
    if (auto created = create_data_dir(*data_dir); !created) return std::unexpected(created.error());

    std::optional<platform::FileLock> edit_lock;
    auto edit_dir = make_edit_dir(inputs.edit_base);
    if (edit_dir) {
        if (auto lock = platform::FileLock::acquire(*edit_dir / ".lock")) edit_lock = std::move(*lock);
        // Only once the base has passed its check, and with this run's lock held: nobody
        // else can put anything there for the clean-up to follow.
        remove_stale_edit_dirs(edit_dir->parent_path(), edit_dir->filename().string());
    }

    const auto logs = *data_dir / "logs";
    {
        std::error_code ignored;
        std::filesystem::create_directories(logs, ignored);
    }
    auto event_log = log::make_event_log(logs);
    log::set_log_slot(event_log);
    log::install_fatal_handler();
    log::write_log_line(*event_log, "sys", "app_start", std::nullopt, std::nullopt, start_record(inputs.cpus));

    auto secrets = std::make_shared<secrets::Secrets>(inputs.credential_store);
    return std::make_shared<AppState>(*data_dir, std::move(event_log), std::move(edit_dir), std::move(edit_lock),
                                      std::move(secrets));
}

ErrorOr<void> setup_app(framework::AppHandle& app) {
    auto state = prepare_app_state(inputs_from_process(app));
    if (!state) return std::unexpected(state.error());
    app.manage(std::move(*state));
    return {};
}

}  // namespace velmora::app
