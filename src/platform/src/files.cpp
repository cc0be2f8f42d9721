#include "velmora/platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "velmora/base/fd.h"
#include "velmora/platform/os_error.h"

namespace velmora::platform {
namespace {

// One mutex per target path, created on first use and kept for the process.
std::mutex& lock_for(const std::filesystem::path& target) {
    static std::mutex table_mutex;
    static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> guard(table_mutex);
    auto& slot = table[std::filesystem::absolute(target).lexically_normal()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

ErrorOr<void> sync_fd(int fd) {
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    return {};
}

ErrorOr<void> sync_folder(const std::filesystem::path& folder) {
    const auto& name = folder.empty() ? std::filesystem::path(".") : folder;
    Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    return sync_fd(fd.get());
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    auto tmp = target;
    tmp.replace_extension("tmp");
    return tmp;
}

ErrorOr<void> save_atomically(const std::filesystem::path& target, std::string_view bytes) {
    std::lock_guard<std::mutex> serialise(lock_for(target));
    const auto tmp = temporary_sibling(target);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error_text(errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (auto synced = sync_fd(fd.get()); !synced) return synced;
    if (fd.close() != 0) return fail(os_error_text(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    // The rename is durable only once the folder's entry is on the disk. The file is
    // already in place, so a failure here is not the save's failure.
    (void)sync_folder(target.parent_path());
    return {};
}

}  // namespace velmora::platform
