#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform_test_util.h"
#include "velmora/platform/folders.h"
#include "velmora/platform/private_folder.h"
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

TEST(Folders, EditBaseIsTheRuntimeFolderElseTheUsersCache) {
    EnvVar home("HOME", "/home/someone");
    struct Case {
        std::optional<std::string> runtime, cache;
        std::string expected;
    } cases[] = {
        {"/run/user/4242", "/srv/cache", "/run/user/4242"},
        {std::nullopt, "/srv/cache", "/srv/cache"},
        {"", std::nullopt, "/home/someone/.cache"},
        {"run/relative", "cache/relative", "/home/someone/.cache"},
    };
    // Never the shared temporary folder, whatever TMPDIR says.
    EnvVar tmpdir("TMPDIR", "/var/tmp");
    for (const auto& c : cases) {
        EnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
        EnvVar cache("XDG_CACHE_HOME", c.cache);
        auto base = edit_base_dir();
        ASSERT_TRUE(base);
        EXPECT_EQ(base->string(), c.expected);
    }
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PrivateFolder, MadeFreshWithAnUnpredictableNameBelowMissingParents) {
    ScratchDir scratch;
    const auto base = scratch.path() / "a" / "cache";
    ::umask(022);
    auto first = make_private_folder(base, "velmora-edit-");
    ASSERT_TRUE(first) << first.error().message;
    auto second = make_private_folder(base, "velmora-edit-");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(*first, *second);
    for (const auto& made : {*first, *second}) {
        EXPECT_EQ(made.parent_path(), base);
        EXPECT_TRUE(made.filename().string().starts_with("velmora-edit-"));
        EXPECT_EQ(made.filename().string().size(), std::string("velmora-edit-").size() + 6);
        EXPECT_EQ(mode_of(made), 0700u);
    }
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(base.parent_path()), 0700u);

    // A link to a folder of ours as the base: the folder is what counts.
    const auto linked = scratch.path() / "linked-cache";
    std::filesystem::create_directory_symlink(base, linked);
    auto through_link = make_private_folder(linked, "velmora-edit-");
    ASSERT_TRUE(through_link) << through_link.error().message;
    EXPECT_EQ(through_link->parent_path(), linked);
}

TEST(PrivateFolder, ABaseOthersCanWriteOrThatIsNoFolderIsRefused) {
    ScratchDir scratch;
    struct Case {
        const char* what;
        std::function<std::filesystem::path(const std::filesystem::path&)> make;
        std::string cause;  // after the base's path
        bool needs_root;
    };
    const std::string not_alone = " gehört einem anderen Benutzer oder ist für andere beschreibbar.";
    const Case cases[] = {
        {"writable by all",
         [](const std::filesystem::path& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0777);
             return p;
         },
         not_alone, false},
        {"the shared temporary folder's kind (sticky, writable by all)",
         [](const std::filesystem::path& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 01777);
             return p;
         },
         not_alone, false},
        {"writable by the group",
         [](const std::filesystem::path& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0770);
             return p;
         },
         not_alone, false},
        {"another account's",
         [](const std::filesystem::path& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0755);
             EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             return p;
         },
         not_alone, true},
        {"a link to another account's folder",
         [](const std::filesystem::path& p) {
             auto target = p.parent_path() / (p.filename().string() + "-target");
             std::filesystem::create_directory(target);
             EXPECT_EQ(::chown(target.c_str(), 65534, 65534), 0);
             std::filesystem::create_directory_symlink(target, p);
             return p;
         },
         not_alone, true},
        {"a plain file",
         [](const std::filesystem::path& p) {
             test::spill(p, "x");
             return p;
         },
         " nicht anlegbar: Not a directory (os error 20)", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        const auto base = c.make(scratch.path() / ("base" + std::to_string(n++)));
        auto made = make_private_folder(base, "velmora-edit-");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, base.string() + c.cause);
        if (std::filesystem::is_directory(base)) {
            EXPECT_TRUE(std::filesystem::is_empty(base));
        }
    }
}

TEST(PrivateFolder, OpenedLevelsAreNeverLinksAndNarrowedWhenOurs) {
    ScratchDir scratch;
    const auto target = scratch.path() / "elsewhere";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory_symlink(target, scratch.path() / "link");
    auto refused = open_private_folder(AT_FDCWD, scratch.path() / "link", scratch.path() / "link", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              (scratch.path() / "link").string() + " nicht anlegbar: Not a directory (os error 20)");

    const auto wide = scratch.path() / "wide";
    std::filesystem::create_directory(wide);
    ::chmod(wide.c_str(), 0777);
    ASSERT_TRUE(open_private_folder(AT_FDCWD, wide, wide, false));
    EXPECT_EQ(mode_of(wide), 0700u);

    auto missing = open_private_folder(AT_FDCWD, scratch.path() / "missing", scratch.path() / "missing", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              (scratch.path() / "missing").string() + " nicht anlegbar: No such file or directory (os error 2)");
}

TEST(Process, ProcessorCount) { EXPECT_GE(cpu_count(), 1u); }

}  // namespace
}  // namespace velmora::platform
