// The connection's orderly end for its tunnels.
#include <velmora/tunnel/tunnel_table.h>

namespace velmora::tunnel {

namespace {

using Handles = std::vector<std::unique_ptr<TunnelHandle>>;

void stop_next(std::shared_ptr<Handles> handles, std::size_t index, std::function<void()> then) {
    if (index >= handles->size()) {
        // With an empty table, index 0 already equals the size, so `then` runs inside the caller's
        // own call.
        then();
        return;
    }
    auto& handle = (*handles)[index];
    // The callback co-owns the vector, keeping later handles alive until their turn; a stop that
    // never completes holds up the rest and `then`.
    handle->stop([handles, index, then = std::move(then)]() mutable {
        (*handles)[index].reset();
        stop_next(handles, index + 1, std::move(then));
    });
}

}  // namespace

void ConnectionTunnels::stop(std::function<void()> done) {
    stop_next(std::make_shared<Handles>(table.take_all()), 0, std::move(done));
}

}  // namespace velmora::tunnel
