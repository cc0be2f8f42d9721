#pragma once
// `ssh -G` as the oracle of host import: ssh prints the options it would use for a name and
// never connects. The deliberate differences between the import and ssh are applied here,
// in one place (see ssh_oracle.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/keys/host_import.h"

namespace velmora::keys::testing {

// The login name of the current user, as ssh takes it for %u and a missing User.
std::string local_user();

// Rewrites a configuration file in place into what ssh must read to mean what the import
// reads (differences 1 and 2).
void rewrite_for_ssh(const std::filesystem::path& file);

// Checks every host and skipped name of `result` against `ssh -G -F <config> <name>`.
// `names`, when not empty, is the expected order of all names (imported or skipped).
// `home` is $HOME of both; `default_identity` what the import takes without IdentityFile.
void expect_agrees_with_ssh(const ImportResult& result, const std::vector<std::string>& names,
                            const std::filesystem::path& config, const std::filesystem::path& home,
                            const std::string& default_identity);

}  // namespace velmora::keys::testing
