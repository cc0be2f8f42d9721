// The store file and the three store commands. The file is the whole state: each command
// reads it anew. A file that does not load is never overwritten, and a store whose version
// is newer than this program's is never written.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include "fill.h"
#include <fstream>
#include <mutex>
#include <sstream>

#include "velmora/base/utf8.h"
#include "velmora/platform/files.h"
#include "velmora/platform/os_error.h"
#include "velmora/store/store.h"
#include <velmora/base/texts.h>

namespace velmora::store {
using detail::fill;

namespace {

// Rewrites of the store file (check, then replace) never overlap.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

std::uint64_t unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The target name with its extension replaced by `ext`.
std::filesystem::path with_extension(const std::filesystem::path& file, const std::string& ext) {
    auto p = file;
    p.replace_extension(ext);
    return p;
}

}  // namespace

std::filesystem::path store_path(const std::filesystem::path& data_dir) { return data_dir / "store.json"; }

ErrorOr<Store> load_store(const std::filesystem::path& file) {
    auto text = platform::read_whole_file(file);
    if (!text) {
        if (text.error() == ENOENT || text.error() == ENOTDIR) return Store{};
        return fail(texts::kStoreUnreadable(file.string(), platform::os_error_text(text.error())));
    }
    if (!utf8::valid(*text)) {
        // The cause as the reading library words it.
        return fail(texts::kStoreUnreadable(file.string(), "stream did not contain valid UTF-8"));
    }
    auto store = read_store_text(*text);
    if (!store) {
        return fail(texts::kStoreDamaged(file.string(), store.error().message));
    }
    if (store->version > Store::current_version) {
        return fail(texts::kStoreNewer(file.string()));
    }
    return store;
}

ErrorOr<Store> store_load(const std::filesystem::path& data_dir) { return load_store(store_path(data_dir)); }

ErrorOr<void> store_save(const std::filesystem::path& data_dir, const Store& store) {
    const auto file = store_path(data_dir);
    std::lock_guard lock(store_lock());
    if (auto current = load_store(file); !current) return std::unexpected(current.error());
    // A newer program's data must not be written in this program's shape: the next load
    // would refuse it, and the newer program would lose what it alone knows.
    if (store.version > Store::current_version) {
        return fail(texts::kStoreNewerNotSaved());
    }
    if (auto saved = platform::save_atomically(file, write_store_pretty(store)); !saved) {
        return fail(texts::kSaveFailed(saved.error().message));
    }
    return {};
}

ErrorOr<void> store_reset(const std::filesystem::path& data_dir) {
    const auto file = store_path(data_dir);
    std::lock_guard lock(store_lock());
    if (load_store(file)) return {};
    const auto seconds = unix_seconds();
    // A copy set aside earlier in the same second is kept: the new one takes a numbered
    // name instead of replacing it, and the move never replaces anything.
    for (unsigned attempt = 1;; ++attempt) {
        auto ext = attempt == 1 ? fill("kaputt-{}.json", seconds) : fill("kaputt-{}-{}.json", seconds, attempt);
        auto aside = with_extension(file, ext);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
        int e = errno;
        if (e == EEXIST && attempt < 1000) continue;
        return fail(texts::kStoreNotSetAside(file.string(), platform::os_error_text(e)));
    }
}

}  // namespace velmora::store
