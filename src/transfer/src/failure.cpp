/*
 * Folds SFTP and local I/O errors into Failure, keeping cancellation distinct until error_of
 * flattens it to text.
 */
#include "velmora/transfer/failure.h"

namespace velmora::transfer {

Failure failure_of(const sftp::SftpError& error) {
    if (error.kind == sftp::SftpError::Kind::cancelled) return Failure::cancelled();
    return Error{sftp_error_text(error)};
}

Failure failure_of(const IoError& error) {
    if (error.kind == IoError::Kind::interrupted) return Failure::cancelled();
    return Error{transfer_error_text(error)};
}

// A cancelled failure's own message is ignored; kCancelled stands in for it.
Error error_of(Failure failure) {
    if (failure.is_cancelled()) return Error{kCancelled};
    return Error{std::move(failure.message)};
}

}  // namespace velmora::transfer
