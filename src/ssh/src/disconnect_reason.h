#pragma once
// The German sentence for the reason a session ended, as the page shows it when the
// terminal closes.
#include <cstdint>
#include <string>
#include <string_view>
#include <velmora/base/texts.h>

namespace velmora::ssh {

// The name of an RFC 4253 disconnect reason code ("ByApplication" for 11); the number in
// decimal for codes outside the table.
std::string disconnect_code_name(std::uint32_t code);

// The close reason for libssh's error text at the end of a session:
//   "Received SSH_MSG_DISCONNECT: <code>:<description>" -> the server ended it,
//   "Socket error: disconnected" (end of stream)        -> closed without a message,
//   "Socket error: <text>"                              -> the line broke,
//   anything else                                       -> "Verbindungsfehler: <text>".
// An empty text (no error recorded) counts as closed without a message.
std::string disconnect_reason_text(std::string_view libssh_error);

// The text used when the keepalive limit ends a session silent for `seconds`.
inline std::string keepalive_timeout_text(long long seconds) { return texts::kSilentFor(seconds); }

}  // namespace velmora::ssh
