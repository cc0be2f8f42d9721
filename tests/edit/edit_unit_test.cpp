// The local side of remote editing: where a copy lives, its private folders and mode, and
// the digest and stamp the watcher compares.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <velmora/edit/digest.h>
#include <velmora/edit/edit_copy.h>
#include <velmora/edit/watcher.h>

#include "scratch_dir.h"

namespace velmora::edit {
namespace {

namespace fs = std::filesystem;

// Gives the first 8 digest bytes as 16 lowercase hex digits, computed apart from
// hash_folder_name() so the two can be compared. Each snprintf writes two digits and a NUL at
// offset 2*i, and the next round overwrites that NUL; the last one lands in out[16], which is why
// the buffer needs 17 bytes.
std::string hex16_of_sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    char out[17];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
// stat() follows links, so for a link this is the target's mode.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The local name is whatever follows the last slash, so "/srv/dir/" gives an empty name and
// "a/../../x" gives just "x", with no ".." left to climb out of the folder. The hash covers the
// whole remote string exactly as spelt.
TEST(EditCopy, NamesAndFolders) {
    struct Case {
        std::string remote, name;
    } cases[] = {{"/etc/nginx/nginx.conf", "nginx.conf"},
                 {"/srv/nginx.conf", "nginx.conf"},
                 {"notes.txt", "notes.txt"},
                 {"/srv/dir/", ""},
                 {"/evil.sh", "evil.sh"},
                 {"a/../../x", "x"}};
    for (const auto& c : cases) {
        EXPECT_EQ(edit_file_name(c.remote), c.name) << c.remote;
        EXPECT_EQ(hash_folder_name(c.remote), hex16_of_sha256(c.remote)) << c.remote;
        EXPECT_EQ(hash_folder_name(c.remote).size(), 16u);
    }
    // Both paths end in nginx.conf, so only the hash folder keeps their copies apart within one
    // tab.
    EXPECT_NE(hash_folder_name("/etc/nginx/nginx.conf"), hash_folder_name("/srv/nginx.conf"));
    EXPECT_NE(hash_folder_name("/srv//a"), hash_folder_name("/srv/a"));  // two spellings, two folders
    EXPECT_EQ(copy_folder("/run/e", 3, "/srv/a"), fs::path("/run/e/tab-3") / hash_folder_name("/srv/a"));
    // The largest 32-bit unsigned value: a tab number formatted as signed would come out as
    // tab--1.
    EXPECT_EQ(tab_folder("/run/e", 4294967295u), fs::path("/run/e/tab-4294967295"));
}

TEST(EditCopy, FoldersArePrivateAndTheCopyNeverExecutable) {
    velmora::testing::ScratchDir scratch("velmora-unit-edit");
    const auto edit_dir = scratch.path() / "velmora-edit-1";
    fs::create_directory(edit_dir);
    // create_directory() leaves the mode to the umask, so the private mode is set explicitly
    // before the folder is used as a base.
    fs::permissions(edit_dir, fs::perms(0700));
    ::umask(022);
    // Under the umask 022 set above, a folder made with the default mode would end up 0755. The
    // 0700 checks below therefore fail unless both levels, tab and hash folder, are made private
    // on purpose.
    auto folder = make_copy_folder(edit_dir, 7, "/srv/evil.sh");
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, copy_folder(edit_dir, 7, "/srv/evil.sh"));
    EXPECT_EQ(mode_of(folder->parent_path()), 0700u);
    EXPECT_EQ(mode_of(*folder), 0700u);
    ASSERT_TRUE(make_copy_folder(edit_dir, 7, "/srv/evil.sh"));  // again: already there
    const auto copy = *folder / "evil.sh";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode changes.
    std::ofstream(copy) << "#!/bin/sh\n";
    // Starts from a mode with execute bits and access for others, so the 0600 below shows that
    // both were removed.
    fs::permissions(copy, fs::perms(0755));
    ASSERT_TRUE(make_copy_private(copy));
    EXPECT_EQ(mode_of(copy), 0600u);
}

// Whatever stands where a level of the copy's folders belongs, nothing is made through it
// and the call fails with a text naming that level.
TEST(EditCopy, NothingIsMadeThroughWhatStandsInTheWay) {
    // Every planted link points at "outside". If a folder were created through one of them, it
    // would turn up there, which the is_empty() check in the loop detects.
    velmora::testing::ScratchDir scratch("velmora-unit-edit");
    const auto outside = scratch.path() / "outside";
    fs::create_directory(outside);
    struct Case {
        const char* what;
        // Runs on a fresh, private edit folder before make_copy_folder() is called.
        std::function<void(const fs::path& edit_dir)> plant;
        // Gives the path the error text must begin with: the level that is blocked, not
        // necessarily the deepest one.
        std::function<fs::path(const fs::path& edit_dir)> at_fault;
        std::string cause;
    };
    // A folder opened without following links: a link there is "not a folder".
    const std::string not_dir = " nicht anlegbar: Not a directory (os error 20)";
    const Case cases[] = {
        {"a link as the tab folder", [&](const fs::path& d) { fs::create_directory_symlink(outside, d / "tab-7"); },
         [](const fs::path& d) { return d / "tab-7"; }, not_dir},
        {"a link as the hash folder",
         [&](const fs::path& d) {
             fs::create_directory(d / "tab-7");
             fs::create_directory_symlink(outside, copy_folder(d, 7, "/srv/a"));
         },
         [](const fs::path& d) { return copy_folder(d, 7, "/srv/a"); }, not_dir},
        {"a plain file as the tab folder", [](const fs::path& d) { std::ofstream(d / "tab-7") << "x"; },
         [](const fs::path& d) { return d / "tab-7"; }, not_dir},
        {"the edit folder itself a link",
         [&](const fs::path& d) {
             // The loop has just created this folder; it is still empty, so remove() succeeds and
             // frees the name for the link.
             fs::remove(d);
             fs::create_directory_symlink(outside, d);
         },
         [](const fs::path& d) { return d; }, not_dir},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, velmora-edit-0 onwards, so nothing planted by one case
        // can affect the next.
        const auto edit_dir = scratch.path() / ("velmora-edit-" + std::to_string(n++));
        fs::create_directory(edit_dir);
        fs::permissions(edit_dir, fs::perms(0700));
        c.plant(edit_dir);
        auto made = make_copy_folder(edit_dir, 7, "/srv/a");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, c.at_fault(edit_dir).string() + c.cause);
        EXPECT_TRUE(fs::is_empty(outside));
    }
    // Giving a folder to another account needs root, so this part is skipped for ordinary users.
    if (::geteuid() == 0) {
        // A level that another account made first.
        const auto edit_dir = scratch.path() / "velmora-edit-foreign";
        fs::create_directory(edit_dir);
        fs::create_directory(edit_dir / "tab-7");
        ASSERT_EQ(::chown((edit_dir / "tab-7").c_str(), 65534, 65534), 0);
        auto made = make_copy_folder(edit_dir, 7, "/srv/a");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message,
                  (edit_dir / "tab-7").string() + " gehört einem anderen Benutzer oder ist für andere beschreibbar.");
        // The refusal has to come before the hash folder is made inside the foreign tab folder.
        EXPECT_TRUE(fs::is_empty(edit_dir / "tab-7"));
    }
}

// A link in the copy's place is never read, digested or changed: the watcher sees only the
// link itself.
TEST(EditCopy, ALinkInTheCopysPlaceIsNeverFollowed) {
    velmora::testing::ScratchDir scratch("velmora-unit-edit");
    const auto secret = scratch.path() / "id_ed25519";
    std::ofstream(secret) << "PRIVATE";
    // 0640 differs from the 0600 that make_copy_private() sets, so a mode change that went through
    // the link would be visible on the target.
    fs::permissions(secret, fs::perms(0640));
    const auto copy = scratch.path() / "notes.txt";
    fs::create_symlink(secret, copy);
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    auto opened = open_copy(copy);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, loop);
    auto digest = file_digest(copy);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, loop);
    EXPECT_FALSE(make_copy_private(copy));
    EXPECT_EQ(mode_of(secret), 0640u);
    auto stamp = file_stamp(copy);
    ASSERT_TRUE(stamp);
    // Following the link would give 7, the length of "PRIVATE", instead of the length of the path.
    EXPECT_EQ(stamp->size, secret.string().size());  // the link's own size: its target's path

    // Neither a folder nor a FIFO is a copy (and a FIFO without writer does not hang).
    fs::remove(copy);
    // The remove() above took away the link, not its target. Opening a FIFO for reading normally
    // blocks until a writer appears, so a plain blocking open would hang the test here.
    ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
    EXPECT_EQ(open_copy(copy).error().message, "Invalid argument (os error 22)");
    fs::remove(copy);
    fs::create_directory(copy);
    EXPECT_EQ(open_copy(copy).error().message, "Invalid argument (os error 22)");
}

TEST(EditDigest, DigestAndStamp) {
    velmora::testing::ScratchDir scratch("velmora-unit-edit");
    const auto file = scratch.path() / "f";
    std::string content(200'000, 'x');
    // One differing byte deep inside the content makes its position count: with only 'x', blocks
    // hashed in the wrong order would give the same digest.
    content[123'456] = 'y';
    std::ofstream(file, std::ios::binary) << content;
    auto digest = file_digest(file);
    ASSERT_TRUE(digest);
    // SHA256() writes 32 bytes through data(), so Digest must hold at least that many.
    Digest expected{};
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), expected.data());
    EXPECT_EQ(*digest, expected);
    auto stamp = file_stamp(file);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 200'000u);
    auto missing = file_digest(scratch.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(file_stamp(scratch.path() / "gone"));
}

TEST(EditEvents, Messages) {
    // ordered_json keeps insertion order and compares it too, so these checks fix the order of the
    // keys as well as their values.
    EXPECT_EQ(edit_event("uploading", "a.txt"),
              nlohmann::ordered_json::parse(R"({"kind":"uploading","name":"a.txt"})"));
    EXPECT_EQ(edit_error_event("a.txt", "Die Verbindung besteht nicht mehr."),
              nlohmann::ordered_json::parse(
                  R"({"kind":"error","name":"a.txt","message":"Die Verbindung besteht nicht mehr."})"));
}

}  // namespace
}  // namespace velmora::edit
