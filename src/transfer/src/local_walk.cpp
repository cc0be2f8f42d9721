// The local folder walk of folder uploads: one folder listing per call on the blocking
// pool, an explicit stack of relative paths (deep trees cost memory, never stack).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <velmora/base/fd.h>
#include <velmora/base/utf8.h>

#include "local_io.h"
#include "velmora/transfer/upload.h"
#include <velmora/base/texts.h>

namespace velmora::transfer {

using namespace velmora::sftp;

namespace {

enum class Kind { folder, file, left_out };

struct Entry {
    std::string name;
    Kind kind = Kind::left_out;
    std::uint64_t size = 0;
};

// The entries of one folder, each with its own kind (links not followed), or the errno of
// the failing call. Names that are not valid UTF-8 come back left out.
IoResult<std::vector<Entry>> list_folder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(detail::os_error(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
    const int dfd = ::dirfd(dir);
    std::vector<Entry> out;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) return std::unexpected(detail::os_error(errno));
            break;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        Entry e;
        if (!utf8::valid(name)) {
            out.push_back(std::move(e));
            continue;
        }
        e.name = std::string(name);
        struct stat st {};
        if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(detail::os_error(errno));
        if (S_ISDIR(st.st_mode)) {
            e.kind = Kind::folder;
        } else if (S_ISREG(st.st_mode)) {
            e.kind = Kind::file;
            e.size = static_cast<std::uint64_t>(st.st_size);
        }
        // Links, FIFOs, sockets and devices stay left out: reading a FIFO or a device
        // could block the upload for good.
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

asio::awaitable<TransferResult<LocalTree>> walk_local_folder(asio::thread_pool& blocking, std::filesystem::path root,
                                                             CancelFlag cancel) {
    const std::string base = root.string();
    const bool ends_with_slash = !base.empty() && base.back() == '/';
    LocalTree tree;
    std::vector<std::string> stack{std::string()};
    while (!stack.empty()) {
        std::string rel = std::move(stack.back());
        stack.pop_back();
        if (cancelled(cancel)) co_return cancelled_failure();
        std::string folder = ends_with_slash ? base + rel : base + "/" + rel;
        auto listing_work = [folder] { return list_folder(folder); };
        auto listing = co_await detail::on_blocking(blocking, std::move(listing_work));
        if (!listing) co_return fail(texts::kUnreadable(folder, listing.error().text));
        for (auto& e : *listing) {
            if (e.kind == Kind::left_out) {
                ++tree.skipped;
                continue;
            }
            std::string child = rel.empty() ? e.name : rel + "/" + e.name;
            if (e.kind == Kind::folder) {
                tree.folders.push_back(child);
                stack.push_back(std::move(child));
            } else {
                tree.files.emplace_back(std::move(child), e.size);
            }
        }
    }
    co_return tree;
}

}  // namespace velmora::transfer
