#pragma once
// How a transfer, or a step of one, ended without its result: cancelled, or failed with the
// words for the user. A cancel travels as its kind, never as its text; the command that
// answers the page puts it in words once (error_of).
#include <expected>
#include <string>

#include <velmora/base/error.h>
#include <velmora/sftp/error.h>

#include "velmora/transfer/texts.h"

namespace velmora::transfer {

struct Failure {
    enum class Kind { failed, cancelled };
    Kind kind = Kind::failed;
    std::string message;  // the words for the user, for Kind::failed

    Failure() = default;
    // A failure already in words (implicit: a step's `fail(text)` is a transfer's failure).
    Failure(Error error) : message(std::move(error.message)) {}

    static Failure cancelled() {
        Failure f;
        f.kind = Kind::cancelled;
        return f;
    }
    bool is_cancelled() const { return kind == Kind::cancelled; }
};

template <typename T>
using TransferResult = std::expected<T, Failure>;

inline std::unexpected<Failure> cancelled_failure() { return std::unexpected(Failure::cancelled()); }

// A failure of the SFTP client or of a copy: a cancel stays a cancel, anything else is put
// in words (sftp_error_text, transfer_error_text).
Failure failure_of(const sftp::SftpError& error);
Failure failure_of(const IoError& error);

// The failure in words: "Abgebrochen." for a cancel, else its message.
Error error_of(Failure failure);

// A transfer's result in words, for the command that answers the page.
template <typename T>
ErrorOr<T> in_words(TransferResult<T> result) {
    if (!result) return std::unexpected(error_of(std::move(result.error())));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

}  // namespace velmora::transfer
