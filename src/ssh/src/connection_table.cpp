// The table itself is header-only; this unit also checks that the public headers stand alone.
#include <velmora/ssh/connection_table.h>
#include "output_flow.h"
#include <velmora/ssh/attachments.h>

namespace velmora::ssh {

std::string server_text(const ServerIdentity& server) {
    const bool v6 = server.address.find(':') != std::string::npos;
    std::string text = server.user + "@";
    text += v6 ? "[" + server.address + "]" : server.address;
    return text + ":" + std::to_string(server.port);
}

}  // namespace velmora::ssh
