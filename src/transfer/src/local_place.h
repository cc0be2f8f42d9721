#pragma once
// Where a download writes on the local disk. Others may write to the folders a user picks
// (a shared folder, the temporary folder), so nothing there is written through a link: each
// folder is held open and every name is looked up inside it, a folder below the chosen one
// is entered only when it is a real folder, a ".part" is created exclusively, and the
// finished file is renamed within its open folder, which replaces a link at the target
// instead of following it. Blocking calls: run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include <velmora/base/fd.h>

#include "velmora/transfer/texts.h"

namespace velmora::transfer::detail {

// Why a name could not be used: an error of the system, or something another account may
// have put there that is not followed.
struct PlaceError {
    enum class Kind {
        io,          // the system's error in `io`
        link,        // a link stands where a folder is to be entered
        in_the_way,  // the ".part" name is taken by something that is not our leftover file
    };
    Kind kind = Kind::io;
    IoError io;

    PlaceError(Kind k) : kind(k) {}
    // The system's error (also how a hop to the blocking pool that did not run ends).
    PlaceError(IoError e) : io(std::move(e)) {}
};

template <typename T>
using PlaceResult = std::expected<T, PlaceError>;

// The folder that holds `target`, links followed: the user chose that path. The parent of a
// bare name is the working folder.
IoResult<Fd> open_parent(const std::filesystem::path& target);

// Each of `names` below `base` in turn, made first when `create` is set (an existing one is
// used); never through a link. Answers the last folder (`base` again for no names).
PlaceResult<Fd> open_below(int base, std::span<const std::string> names, bool create);

// A path the user gave without its trailing "/", so that its last element names the
// folder itself ("/" stays "/").
std::filesystem::path without_trailing_slash(const std::filesystem::path& path);

// A new file `name` in `dir`, for writing, created exclusively and never through a link. A
// regular file of this user in its place is a leftover of an earlier attempt: it is removed
// and the file created once more; anything else there is in the way.
PlaceResult<Fd> create_exclusive(int dir, const std::string& name);

// `from` onto `to` within `dir` (a link at `to` is replaced, not followed).
IoResult<void> rename_within(int dir, const std::string& from, const std::string& to);

// Removes `name` from `dir`, whatever the outcome.
void remove_quietly(int dir, const std::string& name);

}  // namespace velmora::transfer::detail
