#pragma once
// The command bodies, one declaration per command. Each body decodes its arguments in the
// order of the command table through the Call's helpers and answers the call exactly once.
// Bodies are grouped by subsystem, one file each, so that a subsystem's file can be
// replaced without touching the dispatcher.
#include "../dispatch/call.h"

namespace velmora::app::commands {

// store_commands.cpp
void store_load(Call& call);
void store_save(Call& call);
void store_reset(Call& call);
// log_commands.cpp
void log_event(Call& call);
void log_preview(Call& call);
// feedback_commands.cpp
void feedback_send(Call& call);
// shell_open_commands.cpp
void open_link(Call& call);
void open_licenses(Call& call);
void open_data_dir(Call& call);
// local_file_commands.cpp
void download_target(Call& call);
void transfer_cancel(Call& call);
void edit_close(Call& call);
// keys_commands.cpp (secrets, keys, known hosts, host import)
void secret_saved(Call& call);
void secret_forget(Call& call);
void known_hosts_list(Call& call);
void known_host_remove(Call& call);
void keys_list(Call& call);
void key_public(Call& call);
void key_generate(Call& call);
void key_delete(Call& call);
void hosts_import(Call& call);
// ssh_commands.cpp
void ssh_connect(Call& call);
void ssh_write(Call& call);
void ssh_resize(Call& call);
void ssh_disconnect(Call& call);
void ssh_ping(Call& call);
void ssh_ack(Call& call);
// tunnel_commands.cpp
void tunnel_start(Call& call);
void tunnel_stop(Call& call);
// sftp_commands.cpp
void sftp_list(Call& call);
void sftp_rename(Call& call);
void sftp_mkdir(Call& call);
void sftp_delete(Call& call);
void sftp_chmod(Call& call);
void sftp_upload(Call& call);
void sftp_download(Call& call);
// edit_paste_commands.cpp
void edit_open(Call& call);
void paste_file(Call& call);
void paste_image(Call& call);
void clipboard_files(Call& call);
// voice_commands.cpp
void voice_models(Call& call);
void voice_gpu(Call& call);
void voice_download(Call& call);
void voice_cancel(Call& call);
void voice_delete(Call& call);
void voice_preload(Call& call);
void voice_transcribe(Call& call);

}  // namespace velmora::app::commands
