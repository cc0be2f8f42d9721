#include "velmora/app/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "velmora/log/fatal.h"
#include "velmora/platform/file_lock.h"
#include "velmora/platform/folders.h"
#include "velmora/platform/os_error.h"
#include "velmora/platform/process.h"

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

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b < 0x80) len = 1;
        else if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEF) len = 3, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return false;
        }
        i += len;
    }
    return true;
}

// A real folder (not a link) that belongs to this user.
bool is_own_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

ErrorOr<std::filesystem::path> resolve_data_dir(const SetupInputs& inputs) {
    if (inputs.data_dir_override) return *inputs.data_dir_override;
    if (!inputs.default_data_dir) return fail("Der Datenordner ist nicht bekannt.");
    return inputs.default_data_dir();
}

ErrorOr<void> create_data_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return {};  // the working folder: nothing to create
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    return {};
}

nlohmann::json start_record(unsigned cpus) {
    return nlohmann::json{{"arch", processor_arch},
                          {"cpus", cpus < 1 ? 1u : cpus},
                          {"os", "linux"},
                          {"version", app_version}};
}

}  // namespace

SetupInputs inputs_from_process(const framework::AppHandle& app) {
    SetupInputs inputs;
    if (const char* value = std::getenv("VELMORA_DATA_DIR")) inputs.data_dir_override = value;
    inputs.default_data_dir = [&app] { return app.app_data_dir(); };
    inputs.temp_dir = platform::temp_dir();
    inputs.pid = platform::process_id();
    inputs.cpus = platform::cpu_count();
    inputs.credential_store = platform::make_secret_service_store();
    return inputs;
}

void remove_stale_edit_dirs(const std::filesystem::path& temp_dir, std::string_view own_name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(temp_dir, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto path = it->path();
        const std::string name = path.filename().string();
        if (!name.starts_with(edit_dir_prefix) || name == own_name || !is_valid_utf8(name)) continue;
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

    const std::string own_name = std::string(edit_dir_prefix) + std::to_string(inputs.pid);
    remove_stale_edit_dirs(inputs.temp_dir, own_name);

    const auto edit_dir = inputs.temp_dir / own_name;
    std::optional<platform::FileLock> edit_lock;
    const bool edit_dir_owned = platform::create_private_dir(edit_dir).has_value();
    if (edit_dir_owned) {
        if (auto lock = platform::FileLock::acquire(edit_dir / ".lock")) edit_lock = std::move(*lock);
    }

    const auto logs = *data_dir / "logs";
    {
        std::error_code ignored;
        std::filesystem::create_directories(logs, ignored);
    }
    auto event_log = log::make_event_log(logs);
    log::set_log_slot(event_log);
    log::install_fatal_handler();
    log::write_log_line(*event_log, "sys", "app_start", std::nullopt, std::nullopt,
                        start_record(inputs.cpus));

    auto secrets = std::make_shared<secrets::Secrets>(inputs.credential_store);
    return std::make_shared<AppState>(*data_dir, std::move(event_log), edit_dir,
                                      std::move(edit_lock), edit_dir_owned, std::move(secrets));
}

ErrorOr<void> setup_app(framework::AppHandle& app) {
    auto state = prepare_app_state(inputs_from_process(app));
    if (!state) return std::unexpected(state.error());
    app.manage(std::move(*state));
    return {};
}

}  // namespace velmora::app
