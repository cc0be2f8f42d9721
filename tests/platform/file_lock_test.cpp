#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform_test_util.h"
#include "velmora/platform/file_lock.h"

namespace velmora::platform {
namespace {

using test::ScratchDir;

TEST(FileLock, ProbeTellsAbsentFreeAndHeld) {
    ScratchDir scratch;
    const auto path = scratch.path() / ".lock";
    EXPECT_EQ(probe_lock(path), LockState::absent);
    EXPECT_FALSE(std::filesystem::exists(path));  // probing creates nothing

    {
        auto lock = FileLock::acquire(path);
        ASSERT_TRUE(lock);
        EXPECT_EQ(probe_lock(path), LockState::held);
        // A second holder in the same process is refused too.
        EXPECT_FALSE(FileLock::acquire(path));
    }
    EXPECT_EQ(probe_lock(path), LockState::free);
    EXPECT_TRUE(FileLock::acquire(path));
}

TEST(FileLock, HeldByAnotherProcessUntilItEnds) {
    ScratchDir scratch;
    const auto path = scratch.path() / ".lock";
    int ready[2];
    int finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto lock = FileLock::acquire(path);
        char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(finish[0], &c, 1);
        std::_Exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(probe_lock(path), LockState::held);
    (void)!::write(finish[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(probe_lock(path), LockState::free);
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}

TEST(FileLock, AcquireTruncatesAndRefusesLinks) {
    ScratchDir scratch;
    const auto path = scratch.path() / ".lock";
    test::spill(path, "old content");
    ASSERT_TRUE(FileLock::acquire(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    const auto target = scratch.path() / "target";
    test::spill(target, "keep");
    const auto link = scratch.path() / "link.lock";
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(FileLock::acquire(link));
    EXPECT_EQ(test::slurp(target), "keep");
    EXPECT_EQ(probe_lock(link), LockState::unknown);
}

}  // namespace
}  // namespace velmora::platform
