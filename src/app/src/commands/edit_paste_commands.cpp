// Remote editing, pasting files and images, and the copied-files list. Until the
// file-transfer subsystem is part of this build, each command decodes its arguments fully
// and then fails with one text.
#include "commands.h"

namespace velmora::app::commands {

void edit_open(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(tab_key, call.u32("tabKey"));
    VELMORA_DECODE(remote, call.text("remote"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    VELMORA_DECODE(on_event, call.channel("onEvent"));
    call.reject(kNotAvailable);
}

void paste_file(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(local, call.path("local"));
    VELMORA_DECODE(dir, call.text("dir"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    call.reject(kNotAvailable);
}

void paste_image(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(dir, call.text("dir"));
    VELMORA_DECODE(name, call.text("name"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    call.reject(kNotAvailable);
}

void clipboard_files(Call& call) { call.reject(kNotAvailable); }

}  // namespace velmora::app::commands
