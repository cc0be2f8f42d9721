#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform_test_util.h"
#include "velmora/platform/folders.h"
#include "velmora/platform/process.h"

namespace velmora::platform {
namespace {

using test::EnvVar;
using test::ScratchDir;

struct DataDirCase {
    const char* name;
    std::optional<std::string> xdg_data_home;
    std::string expected;
};

TEST(Folders, AppDataDir) {
    EnvVar home("HOME", "/home/someone");
    const std::vector<DataDirCase> cases = {
        {"XDG_DATA_HOME set", "/srv/data", "/srv/data/app.velmora.desktop"},
        {"XDG_DATA_HOME unset", std::nullopt, "/home/someone/.local/share/app.velmora.desktop"},
        {"XDG_DATA_HOME empty", "", "/home/someone/.local/share/app.velmora.desktop"},
        {"XDG_DATA_HOME relative is ignored", "rel/data", "/home/someone/.local/share/app.velmora.desktop"},
    };
    for (const auto& c : cases) {
        EnvVar xdg("XDG_DATA_HOME", c.xdg_data_home);
        auto dir = app_data_dir("app.velmora.desktop");
        ASSERT_TRUE(dir) << c.name;
        EXPECT_EQ(dir->string(), c.expected) << c.name;
    }
}

TEST(Folders, HomeFallsBackToPasswordDatabase) {
    EnvVar home("HOME", "");
    auto dir = home_dir();
    ASSERT_TRUE(dir);
    EXPECT_FALSE(dir->empty());
    EXPECT_TRUE(dir->is_absolute());
}

TEST(Folders, TempDir) {
    {
        EnvVar runtime("XDG_RUNTIME_DIR", "/run/user/4242");
        EXPECT_EQ(temp_dir(), "/run/user/4242");
    }
    EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
    EnvVar tmpdir("TMPDIR", "/var/tmp");
    EXPECT_EQ(temp_dir(), "/var/tmp");
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(Folders, PrivateDirIsCreatedWithParentsAndNarrowed) {
    ScratchDir scratch;
    const auto fresh = scratch.path() / "a" / "b" / "run";
    ASSERT_TRUE(create_private_dir(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);

    const auto wide = scratch.path() / "wide";
    std::filesystem::create_directory(wide);
    ::chmod(wide.c_str(), 0777);
    ASSERT_TRUE(create_private_dir(wide));  // an own folder is reused
    EXPECT_EQ(mode_of(wide), 0700u);
}

TEST(Folders, PrivateDirRefusesLinksAndFiles) {
    ScratchDir scratch;
    const auto target = scratch.path() / "elsewhere";
    std::filesystem::create_directory(target);
    const auto link = scratch.path() / "run";
    std::filesystem::create_directory_symlink(target, link);
    EXPECT_FALSE(create_private_dir(link));

    const auto file = scratch.path() / "file";
    test::spill(file, "x");
    auto refused = create_private_dir(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
}

TEST(Folders, PrivateDirRefusesAnotherUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    ScratchDir scratch;
    const auto foreign = scratch.path() / "run";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = create_private_dir(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Operation not permitted (os error 1)");
}

TEST(Process, IdAndProcessorCount) {
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_GE(cpu_count(), 1u);
}

}  // namespace
}  // namespace velmora::platform
