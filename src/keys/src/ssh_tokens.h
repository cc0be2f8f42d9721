#pragma once
// The expansion ssh applies to an IdentityFile path when it uses the key: "~" first, then
// ${NAME} from the environment and the %-tokens, in one pass (what a token or variable
// gives is not expanded again).
#include <string>
#include <string_view>

#include "velmora/base/error.h"

namespace velmora::keys::detail {

struct TokenValues {
    std::string home;         // ~ and %d
    std::string local_user;   // %u
    std::string uid;          // %i
    std::string local_host;   // %l; %L is the part before the first dot
    std::string remote_host;  // %h, after HostName substitution, lower-cased
    std::string remote_user;  // %r
    std::string port;         // %p
    std::string alias;        // %n, the name as asked for
    std::string key_alias;    // %k, HostKeyAlias or the name as asked for
};

// Fails on an unknown token, a "%" at the end, an unset or unterminated ${NAME} and a
// "~user" whose home folder is unknown; the message names the path.
ErrorOr<std::string> expand_identity_file(std::string_view path, const TokenValues& values);

}  // namespace velmora::keys::detail
