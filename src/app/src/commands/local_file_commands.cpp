// Commands that touch only local state: where a download would land, cancelling a transfer
// and closing a tab's remote-edit session.
#include <sys/stat.h>

#include <system_error>

#include "commands.h"
#include "velmora/app/app_state.h"
#include "local_file_path.h"

namespace velmora::app::commands {

void download_target(Call& call, download_target_args& args) {
    auto& [dir, name] = args;
    auto path = local_file_path(dir, name);
    if (!path) return call.reject(path.error());
    // Anything whose attributes can be read counts, following links; any failure is false.
    struct stat st {};
    const bool exists = ::stat(path->c_str(), &st) == 0;
    call.resolve(nlohmann::json::array({path->string(), exists}));
}

void transfer_cancel(Call& call, transfer_cancel_args& args) {
    auto& [transfer] = args;
    cancel_flag(call.state(), transfer)->store(true);
    call.resolve(nullptr);
}

void edit_close(Call& call, edit_close_args& args) {
    auto& [tab] = args;
    auto& state = call.state();
    state.tab_connections->erase(tab);
    auto watchers = state.edits.with([&](auto& edits) {
        std::map<std::string, CancelFlag> taken;
        if (auto it = edits.find(tab); it != edits.end()) {
            taken = std::move(it->second);
            edits.erase(it);
        }
        return taken;
    });
    for (auto& [remote, stop] : watchers) stop->store(true);
    if (!state.edit_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(state.edit_dir / ("tab-" + std::to_string(tab)), ignored);
    }
    call.resolve(nullptr);
}

}  // namespace velmora::app::commands
