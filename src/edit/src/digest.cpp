#include "velmora/edit/digest.h"

#include <sys/stat.h>

#include <cerrno>

#include <velmora/platform/file_digest.h>
#include <velmora/platform/os_error.h>

#include "velmora/edit/edit_copy.h"

namespace velmora::edit {

ErrorOr<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(platform::os_error_text(errno));
    return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_size)};
}

ErrorOr<Digest> file_digest(const std::filesystem::path& path) {
    auto fd = open_copy(path);
    if (!fd) return std::unexpected(fd.error());
    auto digest = platform::sha256_of(fd->get());
    if (!digest) return fail(platform::os_error_text(digest.error()));
    return *digest;
}

}  // namespace velmora::edit
