#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform_test_util.h"
#include "velmora/platform/spawn.h"

namespace velmora::platform {
namespace {

TEST(RunProgram, WaitsAndGivesTheExitStatus) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -KILL $$"}, -1},                              // ended by a signal
        {{"sh", "-c", "test \"$1\" = 'a b;$(x)'", "sh", "a b;$(x)"}, 0},  // one argument, no shell
    };
    for (const auto& c : cases) {
        auto status = run_program(c.argv);
        ASSERT_TRUE(status) << c.argv.back() << ": " << status.error().message;
        EXPECT_EQ(*status, c.status) << c.argv.back();
    }
}

TEST(RunProgram, TheProgramHoldsOnlyTheStandardDescriptors) {
    const int open_file = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(open_file, 3);
    auto status = run_program({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(open_file)});
    ::close(open_file);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
}

TEST(RunProgram, AProgramThatCannotStartIsAnError) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{}, {"velmora-no-such-program"}, {"/nonexistent/velmora"}}) {
        auto status = run_program(argv);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().message.find("(os error "), std::string::npos) << status.error().message;
    }
}

TEST(WaitForProgram, AnUnknownProcessIsNotWaitedFor) {
    EXPECT_EQ(wait_for_program(::getpid()), -1);  // not our child
}

}  // namespace
}  // namespace velmora::platform
