#pragma once
// What the file-transfer commands share: the German texts of failures, quoting for the
// server's POSIX shell, the progress of a call and the summary of a transfer.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <velmora/base/channel.h>
#include <velmora/base/texts.h>

#include "velmora/sftp/error.h"

namespace velmora::transfer {

// The German text of a failure of the SFTP client: "Der Server antwortet nicht." for a
// time-out, a text for each status code (the server's message only with an unknown code), and
// texts for the client's own failures and its bounds (a bound of a caller keeps its text);
// a text the client does not know is passed on.
std::string sftp_error_text(sftp::SftpError error);

// sftp_error_text for a request on a path that came from the page. A name that is not
// UTF-8 reaches the page with U+FFFD in place of its bytes, and that text names nothing on
// the server: when the path holds U+FFFD and the server answers "no such file", the text
// says why ("„{path}“ lässt sich nicht ansprechen: ...").
std::string sftp_path_error_text(sftp::SftpError error, std::string_view path);

// A failed copy or local file step: its kind and its own text ("Timeout" for a request of
// the client's file reader or writer that timed out; the system's message with
// " (os error N)" for an operating-system error).
struct IoError {
    enum class Kind { interrupted, timed_out, invalid_input, other };
    Kind kind = Kind::other;
    std::string text;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The I/O error of a failed request of the SFTP client's file reader or writer: the kind a
// transfer tells apart, and the text the user reads.
IoError io_error(const sftp::SftpError& error);

// "Abgebrochen." for the interrupted kind (how a cancel travels), else
// "Übertragung fehlgeschlagen: {text}".
std::string transfer_error_text(IoError error);

// "Abgebrochen." once `cancelled`, else "Fehler bei „{path}“: {cause}".
std::string file_error_text(std::string_view path, std::string cause, bool cancelled);

inline constexpr const char* kCancelled = texts::kCancelled.c_str();

// A folder walk beyond its bounds (download.h): what a server that lies could otherwise
// make the program hold without end.
inline constexpr const char* kWalkTooDeep = texts::kWalkTooDeep.c_str();
inline constexpr const char* kWalkTooLarge = texts::kWalkTooLarge.c_str();

// 'text' with every ' written as '\'' ; nothing else is changed.
std::string shell_quote(std::string_view text);
// `text` unchanged when it is not empty and only holds ASCII letters, digits and _ . / -;
// otherwise shell_quote(text).
std::string shell_quote_if_needed(std::string_view text);

// A call's progress channel with the last percentage sent on it (255 before the first).
struct ProgressSink {
    ChannelPtr channel;
    std::uint8_t last = 255;
    // Sends the percentage of `done` in `total` (100 for a total of 0, at most 100) when
    // it differs from the last one sent; a failed send is ignored.
    void report(std::uint64_t done, std::uint64_t total);
};

// The result of an upload or a download.
struct TransferSummary {
    std::uint32_t files = 0;
    std::uint32_t skipped = 0;
    nlohmann::ordered_json to_json() const { return {{"files", files}, {"skipped", skipped}}; }
};

}  // namespace velmora::transfer
