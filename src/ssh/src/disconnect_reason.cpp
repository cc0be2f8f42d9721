/*
 * Sorts libssh's error text by its prefix and wraps the useful part in a sentence from the texts.
 * For a disconnect message the server's own description wins, and the code's name is used only
 * when there is none. Both functions work on their arguments alone and keep no state.
 */
#include "disconnect_reason.h"

#include <array>
#include <charconv>
#include <velmora/base/texts.h>

namespace velmora::ssh {

std::string disconnect_code_name(std::uint32_t code) {
    static constexpr std::array<const char*, 15> names = {"HostNotAllowedToConnect",
                                                          "ProtocolError",
                                                          "KeyExchangeFailed",
                                                          "Reserved",
                                                          "MACError",
                                                          "CompressionError",
                                                          "ServiceNotAvailable",
                                                          "ProtocolVersionNotSupported",
                                                          "HostKeyNotVerifiable",
                                                          "ConnectionLost",
                                                          "ByApplication",
                                                          "TooManyConnections",
                                                          "AuthCancelledByUser",
                                                          "NoMoreAuthMethodsAvailable",
                                                          "IllegalUserName"};
    // The table starts at code 1, so 11 reads names[10], "ByApplication". The codes 0 and 16 lie
    // outside it and come back as "0" and "16".
    if (code >= 1 && code <= names.size()) return names[code - 1];
    return std::to_string(code);
}

std::string disconnect_reason_text(std::string_view error) {
    constexpr std::string_view kDisconnect = "Received SSH_MSG_DISCONNECT: ";
    constexpr std::string_view kSocket = "Socket error: ";
    if (error.empty()) return texts::kClosedWithoutMessage();
    if (error.starts_with(kDisconnect)) {
        auto rest = error.substr(kDisconnect.size());
        std::uint32_t code = 0;
        // Without a readable number from_chars leaves code at 0, and the sentence then names the
        // code "0".
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
        std::string_view description;
        // The end check comes first because end may point past the text, where it must not be
        // read. For "11:Bye" end is at index 2 and the description is "Bye"; for "11:" or "11" it
        // stays empty and the code's name is used.
        if (ec == std::errc{} && end < rest.data() + rest.size() && *end == ':')
            description = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
        if (!description.empty()) return texts::kServerEndedBecause(description);
        return texts::kServerEndedCode(disconnect_code_name(code));
    }
    if (error.starts_with(kSocket)) {
        auto cause = error.substr(kSocket.size());
        if (cause == "disconnected" || cause.empty()) return texts::kClosedWithoutMessage();
        return texts::kLineLost(cause);
    }
    return texts::kConnectionError(error);
}

}  // namespace velmora::ssh
