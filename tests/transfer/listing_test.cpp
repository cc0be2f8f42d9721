// The folder listing against Debian's sftp-server over pipes, on a fixture tree.
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <velmora/transfer/listing.h>

#include "scratch_dir.h"
#include "sftp_test_util.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

namespace fs = std::filesystem;

// Binding a Unix stream socket creates its node in the file system, and the node stays after the
// descriptor is closed, so the listing meets an entry that is neither file, folder nor link. The
// path must fit in sun_path with its terminator, since snprintf cuts a longer one. A failed ASSERT
// here leaves only this helper; the calling test runs on.
void make_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(SftpListFolder, AFixtureTreeListsAsTheFileManagerNeedsIt) {
    Runtime rt(2, 1);
    velmora::testing::ScratchDir dir("velmora-sftp-list");
    // The listing reports a resolved path, so the expected one has to be free of links too, or the
    // comparisons would fail where the temporary folder is reached through a link.
    const auto root = fs::canonical(dir.path());
    fs::create_directory(root / "Zeta");
    fs::create_directory(root / "sub");
    std::ofstream(root / "README") << "12345";
    std::ofstream(root / "readme") << "1";
    fs::create_directory_symlink("sub", root / "to-sub");
    fs::create_symlink("nowhere", root / "dangling");
    // The byte FF can't occur in UTF-8, so the listing shows it as U+FFFD, the bytes EF BF BD. A
    // hex escape swallows every hex digit after it; it ends here only because "n" is not one.
    std::ofstream(root / std::string("bad\xFFname"));
    make_socket(root / "sock");
    fs::permissions(root / "README", fs::perms(0640));
    // The sticky bit in 01750 lies outside 0777, so the later mode check also proves that the
    // special bits survive.
    fs::permissions(root, fs::perms(01750));

    PipeChild child({kSftpServer});
    auto s = start_on(rt, child);
    ASSERT_TRUE(run(rt, s->open()));
    // README and readme are equal in lower case, and the order a folder read returns depends on
    // the file system. Reading the folder directly first gives the order the listing must keep for
    // this tie.
    auto raw = run(rt, s->read_dir(root.string()));
    ASSERT_TRUE(raw);
    std::vector<std::string> read_order;
    for (auto& n : *raw)
        if (n.name == "README" || n.name == "readme") read_order.push_back(n.name);

    // The detour through "sub/.." must come back as plain root, which shows that the path is
    // resolved and not echoed.
    auto listing = run(rt, list_folder(s, root.string() + "/sub/.."));
    ASSERT_TRUE(listing) << listing.error().describe();
    EXPECT_EQ(listing->path, root.string());
    std::vector<std::string> names;
    for (auto& e : listing->entries) names.push_back(e.name);
    // Folders (the link to one included) first, then by lower case; README and readme
    // keep the order of the folder read.
    std::vector<std::string> expected{"sub", "to-sub", "Zeta", "bad\xEF\xBF\xBDname", "dangling"};
    expected.insert(expected.end(), read_order.begin(), read_order.end());
    expected.push_back("sock");
    EXPECT_EQ(names, expected);

    // Throws for an absent name, which fails the test at once. The references point into
    // listing->entries, so the listing must stay unchanged while they are used.
    auto find = [&](const std::string& n) -> const FileEntry& {
        for (auto& e : listing->entries)
            if (e.name == n) return e;
        throw std::runtime_error(n);
    };
    const auto& link = find("to-sub");
    // is_dir follows the link to its target, while is_symlink and the permissions describe the
    // link itself.
    EXPECT_TRUE(link.is_dir);
    EXPECT_TRUE(link.is_symlink);
    EXPECT_EQ(link.link_target, "sub");
    EXPECT_EQ(link.permissions, 0777u);  // the link's own
    const auto& dangling = find("dangling");
    EXPECT_FALSE(dangling.is_dir);
    EXPECT_TRUE(dangling.is_symlink);
    EXPECT_EQ(dangling.link_target, "nowhere");
    const auto& sock = find("sock");
    EXPECT_FALSE(sock.is_dir);
    EXPECT_FALSE(sock.is_symlink);
    EXPECT_FALSE(find("README").link_target);
    EXPECT_EQ(find("README").size, 5u);
    EXPECT_EQ(find("README").permissions, 0640u);
    EXPECT_GT(find("README").modified, 0u);
    EXPECT_EQ(listing->mode, 01750u);

    // The server runs on this machine, so a local statvfs must agree with it. Only the total is
    // compared, because free space can change between the two calls. Block counts are in units of
    // f_frsize: 1,000 blocks of 4,096 bytes make 4,096,000.
    struct statvfs v {};
    ASSERT_EQ(::statvfs(root.c_str(), &v), 0);
    ASSERT_TRUE(listing->disk);
    EXPECT_EQ(listing->disk->total, std::uint64_t{v.f_frsize} * v.f_blocks);

    auto json = listing->to_json();
    // rfind with position 0 tests for a prefix. It stops before the number because a folder's size
    // varies by file system, and it fixes the order of the keys.
    EXPECT_EQ(json["entries"][0].dump().rfind(R"({"name":"sub","is_dir":true,"is_symlink":false,"size":)", 0), 0u);
    EXPECT_FALSE(json["entries"][0].contains("link_target"));
    EXPECT_EQ(json["entries"][1]["link_target"], "sub");
    // The text the command answers with is that JSON, written entry by entry.
    EXPECT_EQ(listing->to_json_text(), json.dump());
    // Absent disk and mode values are written as null, unlike link_target, whose key is left out
    // for entries that aren't links.
    FolderListing bare{"/", {}, std::nullopt, std::nullopt};
    EXPECT_EQ(bare.to_json_text(), R"({"path":"/","entries":[],"disk":null,"mode":null})");
    fs::permissions(root, fs::perms(0700));
}

// A link whose name is not UTF-8 is resolved by its exact bytes; the page sees the name
// and the target decoded.
TEST(SftpListFolder, LinksWhoseNamesAreNotUtf8AreResolved) {
    Runtime rt(2, 1);
    velmora::testing::ScratchDir dir("velmora-sftp-list");
    const auto root = fs::canonical(dir.path());
    fs::create_directory(root / "sub\xfe");
    fs::create_directory_symlink("sub\xfe", root / "to-\xffsub");
    PipeChild child({kSftpServer});
    auto s = start_on(rt, child);
    ASSERT_TRUE(run(rt, s->open()));
    auto listing = run(rt, list_folder(s, root.string()));
    ASSERT_TRUE(listing) << listing.error().describe();
    ASSERT_EQ(listing->entries.size(), 2u);
    // Both entries count as folders, so they sort by name and "sub" precedes "to-", which puts the
    // link at index 1.
    const auto& link = listing->entries[1];
    EXPECT_EQ(link.name, "to-\xEF\xBF\xBDsub");
    EXPECT_TRUE(link.is_symlink);
    EXPECT_TRUE(link.is_dir);
    EXPECT_EQ(link.link_target, "sub\xEF\xBF\xBD");
}

TEST(SftpListFolder, EmptyFolderFileAndMissingPath) {
    Runtime rt(2, 1);
    velmora::testing::ScratchDir dir("velmora-sftp-list");
    const auto root = fs::canonical(dir.path());
    fs::create_directory(root / "empty");
    std::ofstream(root / "file") << "x";
    // The second argument makes root the server's start folder, on which the relative path and the
    // nullopt case below depend.
    PipeChild child({kSftpServer}, root.string());
    auto s = start_on(rt, child);
    ASSERT_TRUE(run(rt, s->open()));
    auto empty = run(rt, list_folder(s, "empty"));  // relative: against the start folder
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->path, (root / "empty").string());
    EXPECT_EQ(empty->to_json()["entries"], nlohmann::json::array());
    // Without a path, the listing falls back to the start folder.
    auto home = run(rt, list_folder(s, std::nullopt));
    ASSERT_TRUE(home);
    EXPECT_EQ(home->path, root.string());
    auto file = run(rt, list_folder(s, (root / "file").string()));
    ASSERT_FALSE(file);
    auto missing = run(rt, list_folder(s, (root / "missing").string()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kNoSuchFile);
    auto rootdir = run(rt, list_folder(s, "/"));
    ASSERT_TRUE(rootdir);
    EXPECT_EQ(rootdir->path, "/");
}

}  // namespace
}  // namespace velmora::transfer::testing
