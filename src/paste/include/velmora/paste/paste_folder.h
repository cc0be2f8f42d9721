#pragma once
// The paste folder on the server: made with every missing level, then resolved.
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <velmora/base/error.h>
#include <velmora/sftp/session.h>

namespace velmora::paste {

// The path the paste folder text stands for: trimmed of Unicode white space; empty, blank
// and "~" are "." (the session's start folder); a leading "~/" is dropped (so "~/" alone is
// the empty path). No other "~" form is expanded.
std::string paste_folder_path(std::string_view dir);

// Every prefix of the path that ends before a "/" (the empty one skipped) and the whole
// path, in order: a/b/c -> a, a/b, a/b/c; /srv/x -> /srv, /srv/x.
std::vector<std::string> folder_levels(std::string_view path);

// STAT of every level, MKDIR of each that STAT does not find ("Der Ordner {} lässt sich
// nicht anlegen: {}" when that fails), then REALPATH of the path (its failure's
// sftp_error_text alone). Result: the resolved folder without trailing "/", so the root is
// the empty text.
asio::awaitable<ErrorOr<std::string>> prepare_paste_folder(sftp::SftpSessionPtr session, std::string dir);

}  // namespace velmora::paste
