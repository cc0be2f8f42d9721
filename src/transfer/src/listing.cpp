#include "velmora/transfer/listing.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <velmora/base/utf8.h>

namespace velmora::transfer {

using namespace velmora::sftp;

namespace {

// Links of one listing resolved at once. On a slow line each window of links costs two
// round trips (STAT, then READLINK), so a wide window lets thousands resolve in seconds;
// the server works through them in order, and each request keeps its own time-out.
constexpr std::size_t kLinkWindow = 128;

// White_Space code points, for trimming the requested path.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    int32_t begin = 0, end = u.length();
    while (begin < end && is_space(static_cast<char32_t>(u.char32At(begin)))) begin = u.moveIndex32(begin, 1);
    while (end > begin) {
        const int32_t prev = u.moveIndex32(end, -1);
        if (!is_space(static_cast<char32_t>(u.char32At(prev)))) break;
        end = prev;
    }
    std::string out;
    u.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::string lower(std::string_view name) { return unicode_lower(name); }

}  // namespace

std::string unicode_lower(std::string_view name) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

namespace {

bool ext_char(char c) { return c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The entry as the page sees it; the name decoded as UTF-8 (invalid bytes as U+FFFD).
FileEntry entry_from(NameEntry&& n) {
    FileEntry e;
    e.name = utf8::valid(n.name) ? std::move(n.name) : utf8::lossy(n.name);
    e.size = n.attrs.size.value_or(0);
    e.modified = n.attrs.atime_mtime ? n.attrs.atime_mtime->second : 0;
    if (n.attrs.permissions) {
        e.permissions = *n.attrs.permissions & 07777;
        e.is_dir = is_dir_mode(*n.attrs.permissions);
        e.is_symlink = is_link_mode(*n.attrs.permissions);
    }
    return e;
}

// What the two requests on a link found; `done` once both have answered.
struct LinkFound {
    bool is_dir = false;
    std::optional<std::string> target;
    std::atomic<bool> done{false};
};

// STAT (is it a folder behind the link?) and READLINK; failures leave the defaults. The
// results live apart from the listing's entries and are copied in once all have finished.
asio::awaitable<void> resolve_link(SftpSessionPtr session, std::string full,
                                   std::shared_ptr<std::vector<LinkFound>> found, std::size_t index) {
    auto st = co_await session->stat(full);
    (*found)[index].is_dir = st && st->permissions && is_dir_mode(*st->permissions);
    auto target = co_await session->readlink(full);
    if (target) (*found)[index].target = utf8::lossy(*target);
    (*found)[index].done.store(true, std::memory_order_release);
}

}  // namespace

namespace {

std::string json_text(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json disk_json(const std::optional<DiskSpace>& disk) {
    if (!disk) return nullptr;
    return nlohmann::ordered_json{{"free", disk->free}, {"total", disk->total}};
}

}  // namespace

nlohmann::ordered_json FileEntry::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["is_dir"] = is_dir;
    j["is_symlink"] = is_symlink;
    if (link_target) j["link_target"] = *link_target;
    j["size"] = size;
    j["modified"] = modified;
    j["permissions"] = permissions ? nlohmann::ordered_json(*permissions) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json FolderListing::to_json() const {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : entries) j["entries"].push_back(e.to_json());
    j["disk"] = disk_json(disk);
    j["mode"] = mode ? nlohmann::ordered_json(*mode) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string FolderListing::to_json_text() const {
    std::string out = R"({"path":)" + json_text(path) + R"(,"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += json_text(entries[i].to_json());
    }
    out += R"(],"disk":)" + json_text(disk_json(disk)) + R"(,"mode":)" +
           json_text(mode ? nlohmann::ordered_json(*mode) : nlohmann::ordered_json(nullptr)) + "}";
    return out;
}

nlohmann::ordered_json PathShape::to_json() const {
    return {{"depth", depth}, {"is_root", is_root}, {"is_home", is_home}, {"ext", ext}};
}

PathShape path_shape(const std::optional<std::string>& path) {
    const std::string s = trim(path ? utf8::lossy(*path) : std::string("~"));
    PathShape shape;
    shape.is_root = s == "/";
    shape.is_home = s == "." || s == "~" || (s.size() >= 2 && s.starts_with("~/"));
    std::size_t start = 0;
    while (start <= s.size()) {
        auto slash = s.find('/', start);
        if (slash == std::string::npos) slash = s.size();
        if (slash > start) ++shape.depth;
        start = slash + 1;
    }
    const auto last_slash = s.rfind('/');
    const std::string_view last = last_slash == std::string::npos ? std::string_view(s)
                                                                  : std::string_view(s).substr(last_slash + 1);
    const auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        const auto ext = last.substr(dot);
        if (ext.size() <= 12 && std::all_of(ext.begin(), ext.end(), ext_char)) shape.ext = std::string(ext);
    }
    return shape;
}

std::string realpath_argument(const std::optional<std::string>& path) {
    if (!path || *path == "~") return ".";
    if (path->starts_with("~/")) return path->substr(2);
    return *path;
}

std::string join_remote(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.ends_with('/')) return std::string(dir) + std::string(name);
    return std::string(dir) + "/" + std::string(name);
}

void sort_entries(std::vector<FileEntry>& entries) {
    if (entries.size() < 2) return;
    struct Keyed {
        bool not_dir;
        std::string key;
        FileEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (auto& e : entries) {
        auto key = lower(e.name);
        keyed.push_back(Keyed{!e.is_dir, std::move(key), std::move(e)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.not_dir != b.not_dir) return !a.not_dir;
        return a.key < b.key;  // byte order of UTF-8 is code point order
    });
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

std::optional<DiskSpace> disk_space(const StatVfs& vfs) {
    if (vfs.blocks == 0) return std::nullopt;
    return DiskSpace{saturating_mul(vfs.frsize, vfs.bavail), saturating_mul(vfs.frsize, vfs.blocks)};
}

namespace {

// The links of one listing, up to kLinkWindow in flight, each request within its own
// time-out (not one budget shared by all, which a big folder on a slow line outlasts). A
// server that leaves a request unanswered still costs one time-out in all: the client
// ends the session then, and every request after it fails at once. Links whose requests
// failed keep the defaults. Each result lands in its own entry, so the order of the
// folder read is kept.
template <typename Links>
asio::awaitable<void> resolve_links(SftpSessionPtr session, Links& links, std::vector<FileEntry>& entries) {
    if (links.empty()) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto found = std::make_shared<std::vector<LinkFound>>(links.size());
    // One message per finished link.
    using Done = asio::experimental::concurrent_channel<void(std::error_code, int)>;
    auto done = std::make_shared<Done>(executor, kLinkWindow);
    std::size_t in_flight = 0, next = 0;
    while (next < links.size() || in_flight > 0) {
        if (next < links.size() && in_flight < kLinkWindow) {
            asio::co_spawn(executor, resolve_link(session, std::move(links[next].path), found, next),
                           [done](std::exception_ptr) { done->try_send(std::error_code{}, 0); });
            ++next;
            ++in_flight;
            continue;
        }
        // Bounded by the client: each request of a link ends within its time-out.
        auto [ec, unused] = co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)unused;
        if (ec) break;
        --in_flight;
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& f = (*found)[i];
        if (!f.done.load(std::memory_order_acquire)) continue;
        auto& e = entries[links[i].entry];
        e.is_dir = f.is_dir;
        e.link_target = f.target;
    }
}

}  // namespace

asio::awaitable<Result<FolderListing>> list_folder(SftpSessionPtr session, std::optional<std::string> path) {
    FolderListing listing;
    auto real = co_await session->realpath(realpath_argument(path));
    if (!real) co_return std::unexpected(real.error());
    // The server's own bytes name the folder and its entries in every request; the page
    // gets them decoded.
    const std::string folder = std::move(*real);
    listing.path = utf8::lossy(folder);
    auto names = co_await session->read_dir(folder);
    if (!names) co_return std::unexpected(names.error());

    struct Link {
        std::size_t entry;
        std::string path;
    };
    std::vector<Link> links;
    listing.entries.reserve(names->size());
    for (auto& n : *names) {
        if (n.name == "." || n.name == "..") continue;
        if (n.attrs.permissions && is_link_mode(*n.attrs.permissions))
            links.push_back(Link{listing.entries.size(), join_remote(folder, n.name)});
        listing.entries.push_back(entry_from(std::move(n)));
    }
    names->clear();
    co_await resolve_links(session, links, listing.entries);
    sort_entries(listing.entries);

    if (session->extensions().statvfs) {
        auto vfs = co_await session->statvfs(folder);
        if (vfs) listing.disk = disk_space(*vfs);
    }
    auto st = co_await session->stat(folder);
    if (st && st->permissions) listing.mode = *st->permissions & 07777;
    co_return listing;
}

}  // namespace velmora::transfer
