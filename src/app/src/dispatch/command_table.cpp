#include "command_table.h"

#include <array>

#include "../commands/commands.h"

namespace velmora::app {
namespace {

using namespace commands;

constexpr std::array<CommandEntry, 47> kCommands{{
    {"store_load", Runs::sync, store_load},
    {"store_save", Runs::sync, store_save},
    {"store_reset", Runs::sync, store_reset},
    {"log_event", Runs::sync, log_event},
    {"log_preview", Runs::sync, log_preview},
    {"feedback_send", Runs::task, feedback_send},
    {"open_link", Runs::sync, open_link},
    {"open_licenses", Runs::sync, open_licenses},
    {"open_data_dir", Runs::sync, open_data_dir},
    {"download_target", Runs::sync, download_target},
    {"secret_saved", Runs::sync, secret_saved},
    {"secret_forget", Runs::sync, secret_forget},
    {"ssh_connect", Runs::task, ssh_connect},
    {"known_hosts_list", Runs::sync, known_hosts_list},
    {"known_host_remove", Runs::sync, known_host_remove},
    {"ssh_write", Runs::task, ssh_write},
    {"ssh_resize", Runs::task, ssh_resize},
    {"ssh_disconnect", Runs::task, ssh_disconnect},
    {"ssh_ping", Runs::task, ssh_ping},
    {"ssh_ack", Runs::sync, ssh_ack},
    {"keys_list", Runs::sync, keys_list},
    {"key_public", Runs::sync, key_public},
    {"key_generate", Runs::sync, key_generate},
    {"key_delete", Runs::sync, key_delete},
    {"hosts_import", Runs::sync, hosts_import},
    {"tunnel_start", Runs::task, tunnel_start},
    {"tunnel_stop", Runs::task, tunnel_stop},
    {"sftp_list", Runs::task, sftp_list},
    {"sftp_rename", Runs::task, sftp_rename},
    {"sftp_mkdir", Runs::task, sftp_mkdir},
    {"sftp_delete", Runs::task, sftp_delete},
    {"sftp_chmod", Runs::task, sftp_chmod},
    {"sftp_upload", Runs::task, sftp_upload},
    {"sftp_download", Runs::task, sftp_download},
    {"edit_open", Runs::task, edit_open},
    {"edit_close", Runs::sync, edit_close},
    {"paste_file", Runs::task, paste_file},
    {"paste_image", Runs::task, paste_image},
    {"clipboard_files", Runs::task, clipboard_files},
    {"transfer_cancel", Runs::sync, transfer_cancel},
    {"voice_models", Runs::sync, voice_models},
    {"voice_gpu", Runs::task, voice_gpu},
    {"voice_download", Runs::task, voice_download},
    {"voice_cancel", Runs::sync, voice_cancel},
    {"voice_delete", Runs::sync, voice_delete},
    {"voice_preload", Runs::task, voice_preload},
    {"voice_transcribe", Runs::task, voice_transcribe},
}};

constexpr std::size_t kShortestName = 7;   // ssh_ack
constexpr std::size_t kLongestName = 17;   // known_host_remove

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const auto& entry : kCommands) {
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace velmora::app
