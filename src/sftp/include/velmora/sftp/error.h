#pragma once
// Errors of the SFTP client. `describe` is the client's own (untranslated) text; a program
// that shows errors to its users puts them in its own words from the kind, the code and
// the texts below.
#include <cstdint>
#include <string>

namespace velmora::sftp {

struct SftpError {
    enum class Kind {
        timeout,     // no answer within the request's time-out
        status,      // the server answered with a status other than OK
        io,          // reading or writing the byte stream failed
        limit,       // a limit of the server (or the client's packet cap) would be exceeded
        unexpected,  // an answer of the wrong kind
        other,       // any other misbehaviour: `text` alone ("session closed", ...)
        cancelled,   // the caller's cancel flag was set while the answer was awaited
        too_large,   // an answer beyond a bound of this client or its caller: `text` names the bound
    };
    Kind kind = Kind::other;
    std::uint32_t code = 0;  // the status code, for Kind::status
    std::string text;        // the server's message (status) or the failure's text

    static SftpError timeout() { return {Kind::timeout, 0, {}}; }
    static SftpError status(std::uint32_t code, std::string message) {
        return {Kind::status, code, std::move(message)};
    }
    static SftpError io(std::string text) { return {Kind::io, 0, std::move(text)}; }
    static SftpError limit(std::string text) { return {Kind::limit, 0, std::move(text)}; }
    static SftpError unexpected() { return {Kind::unexpected, 0, {}}; }
    static SftpError other(std::string text) { return {Kind::other, 0, std::move(text)}; }
    static SftpError cancelled() { return {Kind::cancelled, 0, {}}; }
    static SftpError too_large(std::string text) { return {Kind::too_large, 0, std::move(text)}; }

    // "Timeout", "{status name}: {message}", "I/O: {text}", "Limit exceeded: {text}",
    // "Unexpected packet", "Cancelled", or the text alone (other, too_large).
    std::string describe() const;
};

// The name of a status code: "Ok", "Eof", "No such file", "Permission denied", "Failure",
// "Bad message", "No connection", "Connection lost", "Operation unsupported", or
// "Unknown status {n}".
std::string status_name(std::uint32_t code);

// Texts of the client's own failures.
inline constexpr const char* kSessionClosed = "session closed";  // can no longer send
inline constexpr const char* kSenderDropped = "sender dropped";  // ended before the answer
inline constexpr const char* kMalformed = "malformed packet";    // an answer that does not parse
inline constexpr const char* kHandleLimit = "handle limit reached";
inline constexpr const char* kPacketLimit = "packet exceeds server limit";
// An answer longer than this client reads (a length field above its packet limit, DATA
// longer than the READ asked for): a too_large error that ends the session.
inline constexpr const char* kAnswerTooLarge = "answer exceeds client limit";
inline constexpr const char* kFileClosed = "file closed";  // a call on a file after its end
inline constexpr const char* kWriteTooSmall = "configured SFTP packet limit is too small for a write";
// Bounds of a folder read (DirLimits).
inline constexpr const char* kTooManyEntries = "folder has too many entries";
inline constexpr const char* kNamesTooLarge = "folder names too large";

}  // namespace velmora::sftp
