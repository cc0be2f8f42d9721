// The local side of remote editing: where a copy lives, its private folders and mode, and
// the digest and stamp the watcher compares.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <velmora/edit/digest.h>
#include <velmora/edit/edit_copy.h>
#include <velmora/edit/watcher.h>

#include "scratch_dir.h"

namespace velmora::edit {
namespace {

namespace fs = std::filesystem;

std::string hex16_of_sha256(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    char out[17];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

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
    EXPECT_NE(hash_folder_name("/etc/nginx/nginx.conf"), hash_folder_name("/srv/nginx.conf"));
    EXPECT_NE(hash_folder_name("/srv//a"), hash_folder_name("/srv/a"));  // two spellings, two folders
    EXPECT_EQ(copy_folder("/run/e", 3, "/srv/a"), fs::path("/run/e/tab-3") / hash_folder_name("/srv/a"));
    EXPECT_EQ(tab_folder("/run/e", 4294967295u), fs::path("/run/e/tab-4294967295"));
}

TEST(EditCopy, FoldersArePrivateAndTheCopyNeverExecutable) {
    velmora::testing::ScratchDir scratch("velmora-unit-edit");
    const auto edit_dir = scratch.path() / "velmora-edit-1";
    const auto folder = copy_folder(edit_dir, 7, "/srv/evil.sh");
    ::umask(022);
    ASSERT_TRUE(create_copy_folder(folder));
    EXPECT_EQ(mode_of(edit_dir), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    ASSERT_TRUE(create_copy_folder(folder));  // again: already there
    const auto copy = folder / "evil.sh";
    std::ofstream(copy) << "#!/bin/sh\n";
    fs::permissions(copy, fs::perms(0755));
    ASSERT_TRUE(make_copy_private(copy));
    EXPECT_EQ(mode_of(copy), 0600u);

    // A plain file where a level belongs.
    std::ofstream(scratch.path() / "file") << "x";
    auto blocked = create_copy_folder(scratch.path() / "file" / "tab-1");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message,
              (scratch.path() / "file" / "tab-1").string() + " nicht anlegbar: Not a directory (os error 20)");
}

TEST(EditDigest, DigestAndStamp) {
    velmora::testing::ScratchDir scratch("velmora-unit-edit");
    const auto file = scratch.path() / "f";
    std::string content(200'000, 'x');
    content[123'456] = 'y';
    std::ofstream(file, std::ios::binary) << content;
    auto digest = file_digest(file);
    ASSERT_TRUE(digest);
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
    EXPECT_EQ(edit_event("uploading", "a.txt"),
              nlohmann::ordered_json::parse(R"({"kind":"uploading","name":"a.txt"})"));
    EXPECT_EQ(edit_error_event("a.txt", "Die Verbindung besteht nicht mehr."),
              nlohmann::ordered_json::parse(
                  R"({"kind":"error","name":"a.txt","message":"Die Verbindung besteht nicht mehr."})"));
}

}  // namespace
}  // namespace velmora::edit
