#pragma once
// The text of a channel that could not be opened. libssh words a server's refusal with its
// own channel number ("Channel opening failure: channel 44 error (1) ..."); the program
// shows it as "Failed to open channel ({reason})", the reason named by its code.
#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace velmora::ssh {

// "AdministrativelyProhibited", "ConnectFailed", "UnknownChannelType" or
// "ResourceShortage" for the four codes of RFC 4254 (section 5.1), the decimal number
// for any other.
std::string channel_refusal_reason(unsigned code);

// After a failed ssh_channel_open_*: "Failed to open channel ({reason})" when the server
// refused the channel, otherwise libssh's own text of the failure.
std::string channel_open_error(ssh_session session);

// The same for a libssh error text (exposed for tests).
std::string channel_open_error_text(std::string_view libssh_text);

}  // namespace velmora::ssh
