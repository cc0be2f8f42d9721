// Remembered secrets, SSH keys, known hosts and host import. Until their subsystem is part
// of this build, each command decodes its arguments fully and then fails with one text.
#include "commands.h"

namespace velmora::app::commands {

void secret_saved(Call& call) {
    VELMORA_DECODE(host, call.host("host"));
    call.reject(kNotAvailable);
}

void secret_forget(Call& call) {
    VELMORA_DECODE(host, call.host("host"));
    VELMORA_DECODE(keep, call.hosts("keep"));
    call.reject(kNotAvailable);
}

void known_hosts_list(Call& call) { call.reject(kNotAvailable); }

void known_host_remove(Call& call) {
    VELMORA_DECODE(address, call.text("address"));
    VELMORA_DECODE(port, call.u16("port"));
    call.reject(kNotAvailable);
}

void keys_list(Call& call) {
    VELMORA_DECODE(hosts, call.hosts("hosts"));
    call.reject(kNotAvailable);
}

void key_public(Call& call) {
    VELMORA_DECODE(path, call.path("path"));
    call.reject(kNotAvailable);
}

void key_generate(Call& call) {
    VELMORA_DECODE(name, call.text("name"));
    VELMORA_DECODE(passphrase, call.opt_text("passphrase"));
    call.reject(kNotAvailable);
}

void key_delete(Call& call) {
    VELMORA_DECODE(path, call.path("path"));
    call.reject(kNotAvailable);
}

void hosts_import(Call& call) {
    VELMORA_DECODE(existing, call.texts("existing"));
    call.reject(kNotAvailable);
}

}  // namespace velmora::app::commands
