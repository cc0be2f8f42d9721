#include "velmora/edit/digest.h"

#include <sys/stat.h>

#include <cerrno>

#include <velmora/platform/file_digest.h>
#include <velmora/platform/os_error.h>

namespace velmora::edit {

ErrorOr<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(platform::os_error_text(errno));
    return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_size)};
}

ErrorOr<Digest> file_digest(const std::filesystem::path& path) {
    auto digest = platform::sha256_file(path);
    if (!digest) return fail(platform::os_error_text(digest.error()));
    return *digest;
}

}  // namespace velmora::edit
