// Port tunnels of a connection. Until the tunnel subsystem is part of this build, each
// command decodes its arguments fully and then fails with one text.
#include "commands.h"

namespace velmora::app::commands {

void tunnel_start(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(kind, call.text("kind"));
    VELMORA_DECODE(listen_port, call.u16("listenPort"));
    VELMORA_DECODE(target_host, call.text("targetHost"));
    VELMORA_DECODE(target_port, call.u16("targetPort"));
    call.reject(kNotAvailable);
}

void tunnel_stop(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(tid, call.u32("tid"));
    call.reject(kNotAvailable);
}

}  // namespace velmora::app::commands
