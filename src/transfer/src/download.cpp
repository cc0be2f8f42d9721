// Downloads: the chunked copy into a local file with one write behind the reads, one
// file through its ".part" name, and the three phases of a folder download.
#include "velmora/transfer/download.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <velmora/base/fd.h>
#include <velmora/base/foreign_op.h>
#include <velmora/base/utf8.h>

#include "local_io.h"
#include "local_place.h"
#include "session_strand.h"
#include "velmora/transfer/listing.h"
#include "velmora/transfer/local_file_path.h"
#include "velmora/transfer/release_memory.h"
#include <velmora/base/texts.h>

namespace velmora::transfer {

using namespace velmora::sftp;

namespace {

constexpr std::size_t kChunk = 32'768;
// What one write of the local file on the blocking pool takes: 32 chunks.
constexpr std::size_t kLocalBatch = 32 * kChunk;

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(detail::os_error(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// The one write of a file that may be in flight on the blocking pool while the next chunk
// is read; its failure shows when it is finished (before the next write, or at the end).
class WriteBehind {
public:
    using Answer = Once<Outcome<IoResult<void>>>;

    void start(asio::thread_pool& pool, int fd, std::span<const std::uint8_t> bytes) {
        busy_ = true;
        asio::post(pool, [state = state_, fd, bytes] {
            auto result = write_all(fd, bytes);
            std::optional<Answer> waiter;
            {
                std::lock_guard lock(state->mutex);
                if (state->waiter) {
                    waiter = std::move(state->waiter);
                    state->waiter.reset();
                } else {
                    state->result = result;
                }
            }
            if (waiter) (*waiter)(result);
        });
    }

    asio::awaitable<IoResult<void>> finish() {
        if (!busy_) co_return IoResult<void>{};
        busy_ = false;
        auto waiting = async_foreign<IoResult<void>>(
            [state = state_](Answer answer) {
                std::optional<IoResult<void>> ready;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->result) {
                        ready = std::move(state->result);
                        state->result.reset();
                    } else {
                        state->waiter = std::move(answer);
                    }
                }
                if (ready) answer(*ready);
            },
            asio::use_awaitable);
        auto outcome = co_await std::move(waiting);
        if (!outcome) co_return std::unexpected(detail::pool_stopped());
        co_return *outcome;
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<IoResult<void>> result;
        std::optional<Answer> waiter;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool busy_ = false;
};

std::string not_writable(const std::filesystem::path& path, const IoError& error) {
    return texts::kUnwritable(utf8::lossy(path.string()), error.text);
}

// Why `path` (a folder, or the target of a file) could not be used.
std::string place_text(const std::filesystem::path& path, const detail::PlaceError& error) {
    using Kind = detail::PlaceError::Kind;
    switch (error.kind) {
        case Kind::link: return texts::kTargetIsLink(utf8::lossy(path.string()));
        case Kind::in_the_way: return texts::kPartInTheWay(utf8::lossy(path.string() + ".part"));
        case Kind::io: break;
    }
    return not_writable(path, error.io);
}

using SharedFd = std::shared_ptr<const Fd>;

// Where one downloaded file goes: its folder, held open (null: the folder that holds
// `shown`, opened when the file is made), and its name there.
struct LocalPlace {
    SharedFd dir;
    std::string name;
    std::filesystem::path shown;  // the whole path, for the texts
};

asio::awaitable<TransferResult<void>> fetch_into(asio::thread_pool& blocking, SftpSessionPtr session,
                                                 std::string remote, LocalPlace place, std::uint64_t total,
                                                 std::uint64_t done, ProgressSink* progress, CancelFlag cancel);

// What makes two names of one folder the same name on a case-insensitive disk: the full
// Unicode lower case. A name that is not UTF-8 is kept by its exact bytes (another such
// name may differ from it only in bytes that decode alike).
std::string case_key(const std::string& name) { return utf8::valid(name) ? unicode_lower(name) : name; }

// The walk keeps a tree, not paths: each folder and file holds its own name (the server's
// bytes) and the index of its folder, so what a deep tree costs grows with its names, not
// with the square of its depth; paths are put together when they are needed. Deques, so
// that growing never copies what is already held.
struct WalkFolder {
    std::uint32_t parent = 0;      // the root is its own parent
    std::uint32_t depth = 0;       // levels below the root
    std::size_t local_length = 0;  // bytes of its local path
    std::string name;              // empty for the root
};

struct WalkFile {
    std::uint32_t folder = 0;
    std::uint64_t size = 0;
    std::string name;
};

struct WalkTree {
    std::string remote;
    std::filesystem::path local;
    std::deque<WalkFolder> folders;
    std::deque<WalkFile> files;
    std::size_t name_bytes = 0;

    // The names from the root down to `folder`.
    std::vector<const std::string*> chain(std::uint32_t folder) const {
        std::vector<const std::string*> names;
        for (auto i = folder; i != 0; i = folders[i].parent) names.push_back(&folders[i].name);
        std::reverse(names.begin(), names.end());
        return names;
    }
    std::string remote_path(std::uint32_t folder) const {
        std::string path = remote;
        for (auto* name : chain(folder)) path = join_remote(path, *name);
        return path;
    }
    std::filesystem::path local_path(std::uint32_t folder) const {
        auto path = local;
        for (auto* name : chain(folder)) path /= std::filesystem::path(*name);
        return path;
    }
    std::size_t entries() const { return folders.size() - 1 + files.size(); }
};

// Whether the local file system can hold a child of `parent` named `name`: a name of at
// most NAME_MAX bytes, and a path (with ".part" for a file) shorter than PATH_MAX.
bool locally_possible(const WalkFolder& parent, const std::string& name, bool is_file) {
    if (name.size() > NAME_MAX) return false;
    const std::size_t length = parent.local_length + 1 + name.size() + (is_file ? 5 : 0);
    return length < PATH_MAX;
}

asio::awaitable<TransferResult<TransferSummary>> download_folder(asio::thread_pool& blocking, SftpSessionPtr session,
                                                                 std::string remote, std::filesystem::path local,
                                                                 ProgressSink* progress, CancelFlag cancel) {
    // 1. The walk: nothing local is touched. Bounded in depth, and in the entries and name
    // bytes it keeps (each folder read may bring only what is left of that).
    // However the download ends, a large walk's memory goes back to the system afterwards
    // (made before the tree, so it goes after it).
    struct Release {
        asio::thread_pool& blocking;
        std::size_t read = 0;
        ~Release() {
            if (read >= kReleaseAfterEntries) release_free_memory(blocking);
        }
    } release{blocking};
    WalkTree tree{std::move(remote), std::move(local), {}, {}, 0};
    tree.folders.push_back(WalkFolder{0, 0, tree.local.string().size(), {}});
    std::vector<std::uint32_t> stack{0};
    std::uint32_t skipped = 0;
    while (!stack.empty()) {
        const std::uint32_t index = stack.back();
        stack.pop_back();
        if (cancelled(cancel)) co_return cancelled_failure();
        const DirLimits left{kMaxWalkEntries - tree.entries(), kMaxWalkNameBytes - tree.name_bytes};
        auto listing = session->read_dir(tree.remote_path(index), left);
        auto entries = co_await std::move(listing);
        release.read += entries ? entries->size() : left.max_entries;
        if (!entries && entries.error().kind == SftpError::Kind::too_large) co_return fail(kWalkTooLarge);
        if (!entries) co_return std::unexpected(failure_of(entries.error()));
        std::unordered_set<std::string> names;
        for (auto& entry : *entries) {
            if (entry.name == "." || entry.name == "..") continue;
            const std::uint32_t mode = entry.attrs.permissions.value_or(0);
            const WalkFolder& parent = tree.folders[index];
            if (!local_file_path({}, entry.name) || !locally_possible(parent, entry.name, !is_dir_mode(mode))) {
                ++skipped;
                continue;
            }
            if (!names.insert(case_key(entry.name)).second) {
                ++skipped;
                continue;
            }
            if (is_file_mode(mode)) {
                tree.name_bytes += entry.name.size();
                tree.files.push_back(WalkFile{index, entry.attrs.size.value_or(0), std::move(entry.name)});
            } else if (is_dir_mode(mode)) {
                if (parent.depth + 1 > kMaxWalkDepth) co_return fail(kWalkTooDeep);
                tree.name_bytes += entry.name.size();
                WalkFolder child{index, parent.depth + 1, parent.local_length + 1 + entry.name.size(),
                                 std::move(entry.name)};
                stack.push_back(static_cast<std::uint32_t>(tree.folders.size()));
                tree.folders.push_back(std::move(child));
            } else {
                ++skipped;
            }
        }
    }
    // 2. The local folders, each after its parent (a parent is always found first). Each is
    // entered through the open folder above it and never through a link: a link in the
    // way of a subfolder leaves that subfolder out (counted), a linked root fails.
    SharedFd root_dir;
    std::vector<bool> left_out(tree.folders.size(), false);
    struct OpenFolder {
        std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
        SharedFd fd;
    } open_folder;
    auto folder_fd = [&](std::uint32_t index) -> asio::awaitable<detail::PlaceResult<SharedFd>> {
        if (index == 0) co_return root_dir;
        if (open_folder.index == index) co_return open_folder.fd;
        std::vector<std::string> names;
        for (auto* name : tree.chain(index)) names.push_back(*name);
        auto open_work = [root = root_dir, names = std::move(names)]() -> detail::PlaceResult<SharedFd> {
            auto fd = detail::open_below(root->get(), names, false);
            if (!fd) return std::unexpected(fd.error());
            return std::make_shared<const Fd>(std::move(*fd));
        };
        auto opened = co_await detail::on_blocking(blocking, std::move(open_work));
        if (opened) open_folder = {index, *opened};
        co_return opened;
    };
    for (std::uint32_t i = 0; i < tree.folders.size(); ++i) {
        if (cancelled(cancel)) co_return cancelled_failure();
        if (i == 0) {
            auto root_work = [root = detail::without_trailing_slash(tree.local)]() -> detail::PlaceResult<Fd> {
                const auto name = root.filename();
                if (name.empty()) {
                    Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (!fd) return std::unexpected(detail::os_error(errno));
                    return fd;
                }
                // The folders above the root are the path the user chose: made as needed,
                // links followed.
                if (root.has_parent_path()) {
                    std::error_code ec;
                    std::filesystem::create_directories(root.parent_path(), ec);
                    if (ec) return std::unexpected(detail::os_error(ec.value()));
                }
                auto parent = detail::open_parent(root);
                if (!parent) return std::unexpected(parent.error());
                const std::string last = name.string();
                return detail::open_below(parent->get(), std::span(&last, 1), true);
            };
            auto made = co_await detail::on_blocking(blocking, std::move(root_work));
            if (!made) co_return fail(place_text(tree.local, made.error()));
            root_dir = std::make_shared<const Fd>(std::move(*made));
            continue;
        }
        const std::uint32_t parent = tree.folders[i].parent;
        if (left_out[parent]) {
            left_out[i] = true;
            continue;
        }
        auto entering = folder_fd(parent);
        auto parent_dir = co_await std::move(entering);
        if (parent_dir) {
            auto make_work = [dir = *parent_dir, name = tree.folders[i].name]() -> detail::PlaceResult<Fd> {
                return detail::open_below(dir->get(), std::span(&name, 1), true);
            };
            auto made = co_await detail::on_blocking(blocking, std::move(make_work));
            if (made) continue;
            if (made.error().kind != detail::PlaceError::Kind::link)
                co_return fail(place_text(tree.local_path(i), made.error()));
        } else if (parent_dir.error().kind != detail::PlaceError::Kind::link) {
            co_return fail(place_text(tree.local_path(parent), parent_dir.error()));
        }
        left_out[i] = true;
        ++skipped;
    }
    // 3. The files, each into its open folder.
    std::uint64_t total = 0;
    std::uint32_t files = 0;
    for (const auto& f : tree.files)
        if (!left_out[f.folder]) total += f.size;
    std::uint64_t done = 0;
    for (const auto& f : tree.files) {
        if (left_out[f.folder]) continue;
        if (cancelled(cancel)) co_return cancelled_failure();
        const std::string from = join_remote(tree.remote_path(f.folder), f.name);
        const auto folder = tree.local_path(f.folder);
        auto entering = folder_fd(f.folder);
        auto dir = co_await std::move(entering);
        if (!dir) co_return fail(file_error_text(from, place_text(folder, dir.error()), false));
        LocalPlace place{*dir, f.name, folder / std::filesystem::path(f.name)};
        auto fetching = fetch_into(blocking, session, from, std::move(place), total, done, progress, cancel);
        auto fetched = co_await std::move(fetching);
        if (!fetched && (fetched.error().is_cancelled() || cancelled(cancel))) co_return cancelled_failure();
        if (!fetched) co_return fail(file_error_text(from, std::move(fetched.error().message), false));
        done += f.size;
        ++files;
    }
    co_return TransferSummary{files, skipped};
}

}  // namespace

asio::awaitable<IoResult<void>> copy_to_local(asio::thread_pool& blocking, RemoteFile& remote, int local_fd,
                                              std::uint64_t total, std::uint64_t done, ProgressSink* progress,
                                              CancelFlag cancel) {
    // Chunks are gathered into batches of 32, and a batch is written in one hop to the
    // blocking pool while the next one fills: two batches take turns, so at most one
    // write of the file is in flight and its bytes stay put until it is finished.
    std::array<std::vector<std::uint8_t>, 2> batches;
    for (auto& b : batches) b.reserve(kLocalBatch);
    std::size_t filling = 0;
    WriteBehind behind;
    auto hand_over = [&]() -> asio::awaitable<IoResult<void>> {
        auto finishing = behind.finish();
        auto finished = co_await std::move(finishing);
        if (!finished) co_return finished;
        auto& full = batches[filling];
        if (!full.empty()) behind.start(blocking, local_fd, full);
        filling ^= 1;
        batches[filling].clear();
        co_return IoResult<void>{};
    };
    std::uint64_t copied = 0;
    for (;;) {
        if (cancelled(cancel)) {
            auto finishing = behind.finish();
            co_await std::move(finishing);
            co_return std::unexpected(IoError{IoError::Kind::interrupted, {}});
        }
        auto reading = remote.read(kChunk);
        auto chunk = co_await std::move(reading);
        if (!chunk || chunk->empty()) {
            if (chunk) {
                auto last = hand_over();
                auto handed = co_await std::move(last);
                if (!handed) co_return handed;
            }
            auto finishing = behind.finish();
            auto finished = co_await std::move(finishing);
            if (!chunk) co_return std::unexpected(io_error(chunk.error()));
            co_return finished;
        }
        auto& batch = batches[filling];
        batch.insert(batch.end(), chunk->begin(), chunk->end());
        if (batch.size() + kChunk > kLocalBatch) {
            auto next = hand_over();
            auto handed = co_await std::move(next);
            if (!handed) co_return handed;
        }
        copied += chunk->size();
        if (progress) progress->report(done + copied, total);
    }
}

namespace {

asio::awaitable<TransferResult<void>> fetch_into(asio::thread_pool& blocking, SftpSessionPtr session,
                                                 std::string remote, LocalPlace place, std::uint64_t total,
                                                 std::uint64_t done, ProgressSink* progress, CancelFlag cancel) {
    auto opening = RemoteFile::open(session, remote, kOpenRead, Attrs{}, cancel);
    auto file = co_await std::move(opening);
    if (!file) co_return std::unexpected(failure_of(file.error()));
    struct Made {
        SharedFd dir;
        Fd file;
    };
    const std::string part = place.name + ".part";
    auto create_work = [dir = place.dir, name = place.name, shown = place.shown, part]() -> detail::PlaceResult<Made> {
        SharedFd held = dir;
        if (!held) {
            auto parent = detail::open_parent(shown);
            if (!parent) return std::unexpected(parent.error());
            held = std::make_shared<const Fd>(std::move(*parent));
        }
        // A target that names no file of its own (ending in "/", "." or "..") is a folder.
        if (name.empty() || name == "." || name == "..") return std::unexpected(detail::os_error(EISDIR));
        auto made = detail::create_exclusive(held->get(), part);
        if (!made) return std::unexpected(made.error());
        return Made{std::move(held), std::move(*made)};
    };
    auto created = co_await detail::on_blocking(blocking, std::move(create_work));
    if (!created) co_return fail(place_text(place.shown, created.error()));
    SharedFd dir = std::move(created->dir);
    Fd local = std::move(created->file);

    auto copying = copy_to_local(blocking, *file, local.get(), total, done, progress, cancel);
    auto copied = co_await std::move(copying);
    std::optional<std::string> failure;
    if (!copied) failure = transfer_error_text(copied.error());
    // Both files are closed; the remote CLOSE is not waited for.
    { RemoteFile gone(std::move(*file)); }
    // The local file is closed (its failure is one of the copy: written data may be lost
    // there), then renamed over the target within its folder; after any failure the
    // ".part" file goes.
    struct Finished {
        std::optional<IoError> close_error;
        std::optional<IoError> rename_error;
    };
    auto finish_work = [dir, part, name = place.name, local = std::make_shared<Fd>(std::move(local)),
                        ok = !failure]() -> IoResult<Finished> {
        Finished out;
        if (local->close() != 0) out.close_error = detail::os_error(errno);
        if (ok && !out.close_error) {
            auto renamed = detail::rename_within(dir->get(), part, name);
            if (!renamed) out.rename_error = renamed.error();
        }
        if (!ok || out.close_error || out.rename_error) detail::remove_quietly(dir->get(), part);
        return out;
    };
    auto finished = co_await detail::on_blocking(blocking, std::move(finish_work));
    if (failure) co_return fail(*failure);
    if (!finished) co_return fail(not_writable(place.shown, finished.error()));
    if (finished->close_error) co_return std::unexpected(failure_of(*finished->close_error));
    if (finished->rename_error) co_return fail(not_writable(place.shown, *finished->rename_error));
    co_return TransferResult<void>{};
}

}  // namespace

asio::awaitable<TransferResult<void>> download_file(asio::thread_pool& blocking, SftpSessionPtr session,
                                                    std::string remote, std::filesystem::path target,
                                                    std::uint64_t total, std::uint64_t done, ProgressSink* progress,
                                                    CancelFlag cancel) {
    LocalPlace place{nullptr, target.filename().string(), target};
    auto fetching = fetch_into(blocking, std::move(session), std::move(remote), std::move(place), total, done, progress,
                               std::move(cancel));
    co_return co_await std::move(fetching);
}

namespace {

asio::awaitable<TransferResult<TransferSummary>> download_here(asio::thread_pool& blocking, SftpSessionPtr session,
                                                               std::string remote, std::filesystem::path local,
                                                               ProgressSink* progress, CancelFlag cancel) {
    auto stating = session->stat(remote, cancel);
    auto attrs = co_await std::move(stating);
    if (!attrs && attrs.error().kind == SftpError::Kind::cancelled) co_return cancelled_failure();
    if (!attrs) co_return fail(sftp_path_error_text(attrs.error(), remote));
    if (attrs->permissions && is_dir_mode(*attrs->permissions)) {
        auto folder = download_folder(blocking, session, remote, local, progress, cancel);
        co_return co_await std::move(folder);
    }
    // Opening a FIFO or a device would hold the server's SFTP process (one for all requests
    // of the session) until someone writes to it: only regular files are opened.
    if (attrs->permissions && !is_file_mode(*attrs->permissions))
        co_return fail(texts::kNotARegularFile(utf8::lossy(remote)));
    auto fetching = download_file(blocking, session, remote, local, attrs->size.value_or(0), 0, progress, cancel);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error());
    co_return TransferSummary{1, 0};
}

}  // namespace

asio::awaitable<TransferResult<TransferSummary>> download_path(asio::thread_pool& blocking, SftpSessionPtr session,
                                                               std::string remote, std::filesystem::path local,
                                                               ProgressSink* progress, CancelFlag cancel) {
    auto body = download_here(blocking, session, std::move(remote), std::move(local), progress, std::move(cancel));
    auto run = detail::on_session_strand(session, std::move(body));
    auto result = co_await std::move(run);
    co_return result;
}

}  // namespace velmora::transfer
