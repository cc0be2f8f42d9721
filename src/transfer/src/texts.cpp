/*
 * Turns SFTP and I/O failures into the sentences a user reads, quotes text for a shell, and
 * reports progress as whole percentages. An SftpError is worded by sftp_error_text according to
 * its kind; io_error wraps that wording in an IoError, and transfer_error_text later puts it into
 * the final message. Cancellation travels as a kind through these steps and becomes kCancelled at
 * the end, so it is not worded as a failure.
 */
#include "velmora/transfer/texts.h"

#include <algorithm>
#include <limits>
#include <velmora/base/texts.h>

#include <velmora/base/utf8.h>

namespace velmora::transfer {

using sftp::SftpError;

namespace {

// A status code of the server in words; the server's own message only where the code alone
// says nothing (an unknown code).
std::string status_text(std::uint32_t code, const std::string& message) {
    switch (code) {
        case 1: return texts::kUnexpectedEnd();
        case 2: return texts::kNoSuchFile();
        case 3: return texts::kNoPermission();
        case 4: return texts::kRefused();
        case 5: return texts::kBadMessage();
        case 6: return texts::kNoConnection();
        case 7: return texts::kConnectionLost();
        case 8: return texts::kUnsupported();
        case 11: return texts::kAlreadyThere();  // "file already exists" of later protocol versions
        default: return message.empty() ? texts::kServerStatusCode(code) : texts::kServerStatus(code, message);
    }
}

// The client's own failures, named by their texts in error.h.
std::string own_text(const std::string& text) {
    using namespace sftp;
    // Matching is by exact text, so these constants must stay identical to what the client puts
    // into its errors; an unmatched text is returned unchanged.
    if (text == kSessionClosed || text == kSenderDropped) return texts::kSftpSessionEnded();
    if (text == kMalformed) return texts::kMalformedAnswer();
    if (text == kHandleLimit) return texts::kTooManyOpenFiles();
    if (text == kPacketLimit) return texts::kTooLargeForServer();
    if (text == kAnswerTooLarge) return texts::kAnswerTooLarge();
    if (text == kTooManyEntries) return texts::kListingTooManyEntries();
    if (text == kNamesTooLarge) return texts::kListingNamesTooLarge();
    return text;
}

}  // namespace

std::string sftp_error_text(SftpError error) {
    switch (error.kind) {
        case SftpError::Kind::timeout: return texts::kServerNotResponding();
        case SftpError::Kind::cancelled: return kCancelled;
        case SftpError::Kind::status: return status_text(error.code, error.text);
        case SftpError::Kind::io: return texts::kStreamFailed(error.text);
        case SftpError::Kind::limit: return texts::kServerLimit(own_text(error.text));
        case SftpError::Kind::unexpected: return texts::kUnexpectedAnswer();
        case SftpError::Kind::other: return own_text(error.text);
        case SftpError::Kind::too_large: return own_text(error.text);
    }
    // Reached only when the kind matches none of the cases above.
    return error.describe();
}

std::string sftp_path_error_text(SftpError error, std::string_view path) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    // U+FFFD stands in for bytes that were not valid UTF-8. A path holding it may therefore differ
    // from the name on the server, which explains "no such file" (code 2) better than a missing
    // file does.
    if (error.kind == SftpError::Kind::status && error.code == 2 && path.find(kReplacement) != std::string_view::npos)
        return texts::kNameNotUtf8(path);
    return sftp_error_text(std::move(error));
}

IoError io_error(const SftpError& error) {
    if (error.kind == SftpError::Kind::timeout) return IoError{IoError::Kind::timed_out, sftp_error_text(error)};
    // The text can stay empty because transfer_error_text looks at the kind alone.
    if (error.kind == SftpError::Kind::cancelled) return IoError{IoError::Kind::interrupted, {}};
    if (error.kind == SftpError::Kind::other && error.text == sftp::kWriteTooSmall)
        return IoError{IoError::Kind::invalid_input, error.text};
    return IoError{IoError::Kind::other, sftp_error_text(error)};
}

std::string transfer_error_text(IoError error) {
    if (error.kind == IoError::Kind::interrupted) return kCancelled;
    return texts::kTransferFailed(error.text);
}

std::string file_error_text(std::string_view path, std::string cause, bool cancelled) {
    if (cancelled) return kCancelled;
    return texts::kFailedAt(utf8::lossy(path), cause);
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

std::string shell_quote_if_needed(std::string_view text) {
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '/' || c == '-';
    };
    // Empty text must be quoted as '', or the shell would see no argument at all.
    bool ok = !text.empty();
    for (char c : text) ok = ok && plain(c);
    return ok ? std::string(text) : shell_quote(text);
}

void ProgressSink::report(std::uint64_t done, std::uint64_t total) {
    // A total of zero counts as complete, which also avoids dividing by it.
    std::uint8_t percent = 100;
    if (total != 0) {
        // Saturates where done * 100 would wrap around.
        const std::uint64_t scaled = done > std::numeric_limits<std::uint64_t>::max() / 100
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : done * 100;
        // The cap covers a `done` beyond `total`, as when a file grows during the copy: 300 of 200
        // gives 150, reported as 100. Division rounds down, so 199 of 200 is still 99.
        percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total, 100));
    }
    // Many chunks can fall within one percent; only a changed value is sent on.
    if (percent == last) return;
    last = percent;
    if (channel) channel->send(percent);
}

}  // namespace velmora::transfer
