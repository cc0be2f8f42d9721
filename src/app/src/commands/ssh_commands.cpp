// Connections and the interactive shell: wiring from the decoded arguments to the SSH
// library. Connecting blocks (network, key files, the credential store) and therefore runs
// on the blocking pool; the shell commands complete on the connection's own thread.
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/ssh/commands.h"
#include "velmora/ssh/connect.h"

namespace velmora::app::commands {

namespace {

ssh::SshContext ssh_context(AppState& state) {
    return ssh::SshContext{state.connections, state.tab_connections, state.secrets, state.log, state.data_dir};
}

// A completion that answers the call, keeping it alive until then.
ssh::DoneVoid answer_void(Call& call) {
    return [keep = call.shared_from_this()](ErrorOr<void> result) {
        if (!result) return keep->reject(result.error());
        keep->resolve(nullptr);
    };
}

}  // namespace

void ssh_connect(Call& call) {
    VELMORA_DECODE(host, call.host("host"));
    VELMORA_DECODE(secret, call.opt_text("secret"));
    VELMORA_DECODE(remember, call.boolean("remember"));
    VELMORA_DECODE(trust, call.opt_text("trust"));
    VELMORA_DECODE(cols, call.u32("cols"));
    VELMORA_DECODE(rows, call.u32("rows"));
    VELMORA_DECODE(tab_key, call.opt_u32("tabKey"));
    VELMORA_DECODE(on_data, call.channel("onData"));
    ssh::ConnectRequest request{std::move(host), std::move(secret), remember, std::move(trust),
                                cols, rows, tab_key, std::move(on_data)};
    run_blocking(call, [context = ssh_context(call.state()), request = std::move(request)](Call& c) mutable {
        auto id = ssh::ssh_connect(context, std::move(request));
        if (!id) return c.reject_json(id.error().to_json());
        c.resolve(*id);
    });
}

void ssh_write(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(data, call.text("data"));
    ssh::ssh_write(*call.state().connections, id, std::move(data), answer_void(call));
}

void ssh_resize(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(cols, call.u32("cols"));
    VELMORA_DECODE(rows, call.u32("rows"));
    ssh::ssh_resize(*call.state().connections, id, cols, rows, answer_void(call));
}

void ssh_disconnect(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    ssh::ssh_disconnect(*call.state().connections, id, [keep = call.shared_from_this()] { keep->resolve(nullptr); });
}

void ssh_ping(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    ssh::ssh_ping(*call.state().connections, id, [keep = call.shared_from_this()](ErrorOr<std::uint32_t> ms) {
        if (!ms) return keep->reject(ms.error());
        keep->resolve(*ms);
    });
}

void ssh_ack(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(bytes, call.u64("bytes"));
    ssh::ssh_ack(*call.state().connections, id, bytes);
    call.resolve(nullptr);
}

}  // namespace velmora::app::commands
