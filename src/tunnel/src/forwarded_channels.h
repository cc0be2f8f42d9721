#pragma once
// Routing of the "forwarded-tcpip" channels that the server opens for remote tunnels.
#include <memory>

#include <velmora/tunnel/forward_routes.h>
#include <velmora/ssh/session.h>

namespace velmora::tunnel {

// Starts, once per connection, the owner-thread job that takes the channel requests the
// server sends: a forwarded channel for a port in `routes` gets a relay that connects to
// the route's target and confirms the channel only then; every other request is refused
// (open failure, reason 1). Owner thread only.
void start_routing(ssh::SessionCore& core, std::weak_ptr<ssh::Session> session, std::shared_ptr<ForwardRoutes> routes);

}  // namespace velmora::tunnel
