/*
 * Turns the error text libssh leaves after a refused channel open into a short message naming the
 * refusal reason; text of any other shape passes through unchanged.
 */
#include <velmora/ssh/channel_refusal.h>

#include <cstdio>

namespace velmora::ssh {

std::string channel_refusal_reason(unsigned code) {
    switch (code) {
        case 1: return "AdministrativelyProhibited";
        case 2: return "ConnectFailed";
        case 3: return "UnknownChannelType";
        case 4: return "ResourceShortage";
        default: return std::to_string(code);
    }
}

std::string channel_open_error_text(std::string_view libssh_text) {
    // libssh 0.10: "Channel opening failure: channel %u error (%u) %s".
    const std::string text(libssh_text);
    unsigned channel = 0, code = 0;
    // sscanf leaves %n out of its count and stores it only after the closing parenthesis matched,
    // so "error (2" also yields 2 but keeps this at zero.
    int consumed = 0;
    if (std::sscanf(text.c_str(), "Channel opening failure: channel %u error (%u)%n", &channel, &code, &consumed) ==
            2 &&
        consumed > 0)
        return "Failed to open channel (" + channel_refusal_reason(code) + ")";
    return text;
}

std::string channel_open_error(ssh_session session) { return channel_open_error_text(ssh_get_error(session)); }

}  // namespace velmora::ssh
