/*
 * Fills and tears down the process-wide state, and keeps one cancel flag per transfer number.
 */
#include "velmora/app/app_state.h"

namespace velmora::app {

// A failed edit_dir_ leaves edit_dir empty and its message in edit_dir_problem_; moving the path
// out leaves edit_dir_ in its success case, so the second test still holds.
AppState::AppState(std::filesystem::path data_dir_, log::EventLogPtr log_, ErrorOr<std::filesystem::path> edit_dir_,
                   std::optional<platform::FileLock> edit_lock, std::shared_ptr<secrets::Secrets> secrets_)
    : data_dir(std::move(data_dir_)),
      log(std::move(log_)),
      secrets(std::move(secrets_)),
      edit_dir(edit_dir_ ? std::move(*edit_dir_) : std::filesystem::path()),
      edit_lock_(std::move(edit_lock)),
      edit_dir_problem_(edit_dir_ ? std::string() : edit_dir_.error().message) {}

AppState::~AppState() {
    edit_lock_.reset();
    if (!edit_dir.empty()) {
        // With an error_code, a failed removal does not throw filesystem_error out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(edit_dir, ignored);
    }
}

ErrorOr<std::filesystem::path> AppState::private_edit_dir() const {
    if (edit_dir.empty()) return fail(edit_dir_problem_);
    return edit_dir;
}

CancelFlag cancel_flag(AppState& state, std::uint32_t transfer) {
    return state.transfers.with([transfer](auto& flags) {
        // A new number gets an empty entry, filled under the same lock so two first callers cannot
        // each make a flag.
        auto& flag = flags[transfer];
        if (!flag) flag = make_cancel_flag();
        return flag;
    });
}

void end_transfer(AppState& state, std::uint32_t transfer) {
    state.transfers.with([transfer](auto& flags) { flags.erase(transfer); });
}

}  // namespace velmora::app
