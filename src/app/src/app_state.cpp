#include "velmora/app/app_state.h"

namespace velmora::app {

AppState::AppState(std::filesystem::path data_dir_, log::EventLogPtr log_, std::filesystem::path edit_dir_,
                   std::optional<platform::FileLock> edit_lock, bool edit_dir_owned,
                   std::shared_ptr<secrets::Secrets> secrets_)
    : data_dir(std::move(data_dir_)),
      log(std::move(log_)),
      secrets(std::move(secrets_)),
      edit_dir(std::move(edit_dir_)),
      edit_lock_(std::move(edit_lock)),
      edit_dir_owned_(edit_dir_owned) {}

AppState::~AppState() {
    edit_lock_.reset();
    // A folder that was refused (a link, another user's) is not ours to remove.
    if (edit_dir_owned_) {
        std::error_code ignored;
        std::filesystem::remove_all(edit_dir, ignored);
    }
}

CancelFlag cancel_flag(AppState& state, std::uint32_t transfer) {
    return state.transfers.with([transfer](auto& flags) {
        auto& flag = flags[transfer];
        if (!flag) flag = make_cancel_flag();
        return flag;
    });
}

void end_transfer(AppState& state, std::uint32_t transfer) {
    state.transfers.with([transfer](auto& flags) { flags.erase(transfer); });
}

}  // namespace velmora::app
