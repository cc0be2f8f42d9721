// Connections and the interactive shell: wiring from the decoded arguments to the SSH
// library. Connecting is a coroutine on the runtime (on a strand of its own); the shell
// commands complete on the connection's own thread.
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "commands.h"
#include "velmora/log/fatal.h"
#include "velmora/app/app_state.h"
#include "velmora/ssh/commands.h"
#include "velmora/ssh/connect.h"
#include <velmora/base/texts.h>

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

void ssh_connect(Call& call, ssh_connect_args& args) {
    auto& [host, secret, remember, trust, cols, rows, tab_key, on_data] = args;
    ssh::ConnectRequest request{std::move(host), std::move(secret), remember, std::move(trust), cols, rows,
                                tab_key,         std::move(on_data)};
    auto& runtime = call.runtime();
    asio::co_spawn(
        asio::make_strand(runtime.io()), ssh::ssh_connect(runtime, ssh_context(call.state()), std::move(request)),
        [keep = call.shared_from_this()](std::exception_ptr error, std::expected<std::uint32_t, ssh::ConnectError> id) {
            if (error) {
                // Confined to this call: recorded, and the call fails with a text.
                log::record_panic(error);
                return keep->reject(texts::kInternalFailure());
            }
            if (!id) return keep->reject_json(id.error().to_json());
            keep->resolve(*id);
        });
}

void ssh_write(Call& call, ssh_write_args& args) {
    auto& [id, data] = args;
    ssh::ssh_write(*call.state().connections, id, std::move(data), answer_void(call));
}

void ssh_resize(Call& call, ssh_resize_args& args) {
    auto& [id, cols, rows] = args;
    ssh::ssh_resize(*call.state().connections, id, cols, rows, answer_void(call));
}

void ssh_disconnect(Call& call, ssh_disconnect_args& args) {
    auto& [id] = args;
    ssh::ssh_disconnect(*call.state().connections, id, [keep = call.shared_from_this()] { keep->resolve(nullptr); });
}

void ssh_ping(Call& call, ssh_ping_args& args) {
    auto& [id] = args;
    ssh::ssh_ping(*call.state().connections, id, [keep = call.shared_from_this()](ErrorOr<std::uint32_t> ms) {
        if (!ms) return keep->reject(ms.error());
        // Through a plain number: GCC 12 takes the expected's storage for uninitialised here.
        const std::uint64_t value = ms.value_or(0);
        keep->resolve(value);
    });
}

void ssh_ack(Call& call, ssh_ack_args& args) {
    auto& [id, bytes] = args;
    ssh::ssh_ack(*call.state().connections, id, bytes);
    call.resolve(nullptr);
}

}  // namespace velmora::app::commands
