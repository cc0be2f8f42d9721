#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform_test_util.h"
#include "velmora/platform/files.h"

namespace velmora::platform {
namespace {

using test::ScratchDir;
using test::slurp;
using test::spill;

TEST(SaveAtomically, TemporarySiblingName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/d/store.json", "/d/store.tmp"},
        {"/d/known_hosts", "/d/known_hosts.tmp"},
        {"/d/a.b.c", "/d/a.b.tmp"},
        {"/d/.hidden", "/d/.hidden.tmp"},
    };
    for (const auto& [target, tmp] : cases) EXPECT_EQ(temporary_sibling(target).string(), tmp);
}

TEST(SaveAtomically, WritesNewAndReplacesOld) {
    ScratchDir scratch;
    const auto target = scratch.path() / "store.json";
    ASSERT_TRUE(save_atomically(target, "first"));
    EXPECT_EQ(slurp(target), "first");
    ASSERT_TRUE(save_atomically(target, std::string(100'000, 'z')));
    EXPECT_EQ(slurp(target), std::string(100'000, 'z'));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "store.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SaveAtomically, FailedRenameKeepsTargetAndLeavesTemporary) {
    ScratchDir scratch;
    // A non-empty folder in the target's place cannot be replaced by a file.
    const auto target = scratch.path() / "known_hosts";
    std::filesystem::create_directory(target);
    spill(target / "inside", "x");
    auto result = save_atomically(target, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(slurp(scratch.path() / "known_hosts.tmp"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(SaveAtomically, TemporaryLinkIsNotFollowed) {
    ScratchDir scratch;
    const auto victim = scratch.path() / "victim";
    spill(victim, "untouched");
    std::filesystem::create_symlink(victim, scratch.path() / "store.tmp");
    auto result = save_atomically(scratch.path() / "store.json", "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(slurp(victim), "untouched");
}

TEST(SaveAtomically, ConcurrentSavesOfOneTargetNeverMix) {
    ScratchDir scratch;
    const auto target = scratch.path() / "store.json";
    std::vector<std::thread> writers;
    for (char c : std::string("abcdefgh")) {
        writers.emplace_back([&target, c] {
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(save_atomically(target, std::string(50'000, c)));
        });
    }
    for (auto& w : writers) w.join();
    const auto content = slurp(target);
    ASSERT_EQ(content.size(), 50'000u);
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST(Sync, FileAndFolder) {
    ScratchDir scratch;
    EXPECT_TRUE(sync_folder(scratch.path()));
    auto missing = sync_folder(scratch.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(sync_fd(-1));
}

}  // namespace
}  // namespace velmora::platform
