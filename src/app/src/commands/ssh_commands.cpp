// Connections and the interactive shell. Until the connection subsystem is part of this
// build, each command decodes its arguments fully and then fails with one text.
#include "commands.h"

namespace velmora::app::commands {

void ssh_connect(Call& call) {
    VELMORA_DECODE(host, call.host("host"));
    VELMORA_DECODE(secret, call.opt_text("secret"));
    VELMORA_DECODE(remember, call.boolean("remember"));
    VELMORA_DECODE(trust, call.opt_text("trust"));
    VELMORA_DECODE(cols, call.u32("cols"));
    VELMORA_DECODE(rows, call.u32("rows"));
    VELMORA_DECODE(tab_key, call.opt_u32("tabKey"));
    VELMORA_DECODE(on_data, call.channel("onData"));
    call.reject(kNotAvailable);
}

void ssh_write(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(data, call.text("data"));
    call.reject(kNotAvailable);
}

void ssh_resize(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(cols, call.u32("cols"));
    VELMORA_DECODE(rows, call.u32("rows"));
    call.reject(kNotAvailable);
}

void ssh_disconnect(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    call.reject(kNotAvailable);
}

void ssh_ping(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    call.reject(kNotAvailable);
}

void ssh_ack(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(bytes, call.u64("bytes"));
    call.reject(kNotAvailable);
}

}  // namespace velmora::app::commands
