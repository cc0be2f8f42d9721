// The file manager's commands, uploads and downloads. Until the file-transfer subsystem is
// part of this build, each command decodes its arguments fully and then fails with one text.
#include "commands.h"

namespace velmora::app::commands {

void sftp_list(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.opt_text("path"));
    call.reject(kNotAvailable);
}

void sftp_rename(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(from, call.text("from"));
    VELMORA_DECODE(to, call.text("to"));
    call.reject(kNotAvailable);
}

void sftp_mkdir(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.text("path"));
    call.reject(kNotAvailable);
}

void sftp_delete(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.text("path"));
    VELMORA_DECODE(is_dir, call.boolean("isDir"));
    VELMORA_DECODE(is_symlink, call.opt_boolean("isSymlink"));
    call.reject(kNotAvailable);
}

void sftp_chmod(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.text("path"));
    VELMORA_DECODE(mode, call.u32("mode"));
    VELMORA_DECODE(recursive, call.boolean("recursive"));
    call.reject(kNotAvailable);
}

void sftp_upload(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(local, call.path("local"));
    VELMORA_DECODE(remote, call.text("remote"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    call.reject(kNotAvailable);
}

void sftp_download(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(remote, call.text("remote"));
    VELMORA_DECODE(local, call.path("local"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    call.reject(kNotAvailable);
}

}  // namespace velmora::app::commands
