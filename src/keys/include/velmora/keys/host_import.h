#pragma once
// Host import from the user's OpenSSH client configuration ("config" in the SSH folder).
// Reads only: nothing in the configuration is ever run.
#include <string>
#include <vector>

#include "velmora/base/error.h"
#include "velmora/base/host_records.h"

namespace velmora::keys {

struct ImportResult {
    std::vector<Host> hosts;  // new hosts in configuration order, without tunnels
    // Names not imported: they need a jump host or a proxy command, or an option that
    // applies to them cannot be used (say a port that is neither number nor service).
    std::vector<std::string> skipped;
};

// Command body of `hosts_import`: every concrete host name of the configuration that is
// not in `existing` (exact comparison) becomes a new host, or a skipped name when it
// needs a jump host (ProxyJump or ProxyCommand) or has options that cannot be used.
// Wildcard and negated patterns are passed over.
ErrorOr<ImportResult> import_ssh_config(const std::vector<std::string>& existing);

}  // namespace velmora::keys
