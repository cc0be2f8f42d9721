#include "velmora/sftp/texts.h"

#include <algorithm>
#include <limits>

#include <velmora/base/utf8.h>

namespace velmora::sftp {

std::string sftp_error_text(SftpError error) {
    if (error.kind == SftpError::Kind::timeout) return "Der Server antwortet nicht.";
    if (error.kind == SftpError::Kind::too_large) return error.text;
    if (error.kind == SftpError::Kind::cancelled) return kCancelled;
    if (error.kind == SftpError::Kind::status) {
        switch (error.code) {
            case 2: return "Die Datei oder den Ordner gibt es nicht.";
            case 3: return "Dafür fehlt dem Benutzer die Berechtigung.";
            case 4: return "Der Server hat den Vorgang abgelehnt.";
            default: break;
        }
    }
    return error.describe();
}

std::string sftp_path_error_text(SftpError error, std::string_view path) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    if (error.kind == SftpError::Kind::status && error.code == 2 && path.find(kReplacement) != std::string_view::npos)
        return "„" + std::string(path) +
               "“ lässt sich nicht ansprechen: Sein Name ist auf dem Server kein gültiges UTF-8 (� steht für "
               "unlesbare Bytes). Benenne ihn im Terminal um.";
    return sftp_error_text(std::move(error));
}

std::string transfer_error_text(IoError error) {
    if (error.kind == IoError::Kind::interrupted) return kCancelled;
    return "Übertragung fehlgeschlagen: " + error.text;
}

std::string file_error_text(std::string_view path, std::string cause, bool cancelled) {
    if (cancelled) return kCancelled;
    return "Fehler bei „" + utf8::lossy(path) + "“: " + cause;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string shell_quote_if_needed(std::string_view text) {
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '/' || c == '-';
    };
    bool ok = !text.empty();
    for (char c : text) ok = ok && plain(c);
    return ok ? std::string(text) : shell_quote(text);
}

void ProgressSink::report(std::uint64_t done, std::uint64_t total) {
    std::uint8_t percent = 100;
    if (total != 0) {
        const std::uint64_t scaled =
            done > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max() : done * 100;
        percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total, 100));
    }
    if (percent == last) return;
    last = percent;
    if (channel) channel->send(percent);
}

}  // namespace velmora::sftp
