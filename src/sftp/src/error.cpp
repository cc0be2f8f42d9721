#include "velmora/sftp/error.h"

namespace velmora::sftp {

std::string status_name(std::uint32_t code) {
    switch (code) {
        case 0: return "Ok";
        case 1: return "Eof";
        case 2: return "No such file";
        case 3: return "Permission denied";
        case 4: return "Failure";
        case 5: return "Bad message";
        case 6: return "No connection";
        case 7: return "Connection lost";
        case 8: return "Operation unsupported";
        default: return "Unknown status " + std::to_string(code);
    }
}

std::string SftpError::describe() const {
    switch (kind) {
        case Kind::timeout: return "Timeout";
        case Kind::status: return status_name(code) + ": " + text;
        case Kind::io: return "I/O: " + text;
        case Kind::limit: return "Limit exceeded: " + text;
        case Kind::unexpected: return "Unexpected packet";
        case Kind::other:
        case Kind::too_large: return text;
        case Kind::cancelled: return "Cancelled";
    }
    return text;
}

}  // namespace velmora::sftp
