#pragma once
// The two SFTP sessions of a connection, each opened on its first use and then kept while
// it works (attached to the connection; one that has ended is replaced on the next use):
// `browse` for the file manager, paste and remote editing, `transfer` for uploads and
// downloads.
#include <asio/awaitable.hpp>

#include <velmora/base/error.h>
#include <velmora/ssh/connection_table.h>
#include <velmora/ssh/session.h>

#include "velmora/sftp/session.h"
#include "velmora/transfer/sftp_slot.h"

namespace velmora::transfer {

// Opens one SFTP session on the connection's SSH session: a session channel, the "sftp"
// subsystem, the version exchange and the limits request. The failure is one text: the
// SSH library's for the channel ("Disconnected" when the session ends first), "Der Server
// bietet kein SFTP an: {}" when the subsystem request cannot be sent, and sftp_error_text
// of the client's error for the version exchange and the limits request.
asio::awaitable<ErrorOr<sftp::SftpSessionPtr>> open_sftp(ssh::SessionPtr session, sftp::ClientSettings settings = {});

// The slots of a connection's SFTP sessions (ssh::Attachments).
struct ConnectionSftp final : ssh::Attachment {
    SftpSlot browse;
    SftpSlot transfer;
    // The file manager has opened its session.
    bool in_use() const override { return browse.get() != nullptr; }
};

// Get-or-open of the connection's slots.
asio::awaitable<ErrorOr<sftp::SftpSessionPtr>> browse_session(ssh::ConnectionPtr connection,
                                                              sftp::ClientSettings settings = {});
asio::awaitable<ErrorOr<sftp::SftpSessionPtr>> transfer_session(ssh::ConnectionPtr connection,
                                                                sftp::ClientSettings settings = {});

}  // namespace velmora::transfer
