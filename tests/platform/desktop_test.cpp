#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform_test_util.h"
#include "velmora/platform/desktop.h"

namespace velmora::platform {
namespace {

using test::EnvVar;
using test::ScratchDir;

// An xdg-open stand-in on PATH that records its arguments, one per line, then a last line
// "done" so the test knows it has finished writing.
void install_recorder(const std::filesystem::path& bin, const std::filesystem::path& out) {
    std::filesystem::create_directories(bin);
    const auto script = bin / "xdg-open";
    test::spill(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            out.string() + ".part'\necho done >> '" + out.string() +
                            ".part'\nmv '" + out.string() + ".part' '" + out.string() + "'\n");
    ::chmod(script.c_str(), 0755);
}

TEST(OpenWithDesktop, PassesTheTargetAsOneArgumentWithoutAShell) {
    ScratchDir scratch;
    const auto out = scratch.path() / "args";
    install_recorder(scratch.path() / "bin", out);
    EnvVar path("PATH", (scratch.path() / "bin").string() + ":/usr/bin:/bin");
    const std::string target = "/tmp/a b; touch " + (scratch.path() / "pwned").string() + " $(x)";
    ASSERT_TRUE(open_with_desktop(target));
    // The stand-in renames its output into place when done; wait for that file.
    while (!std::filesystem::exists(out)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(test::slurp(out), target + "\ndone\n");
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "pwned"));
}

TEST(OpenWithDesktop, FailsWhenItCannotStart) {
    ScratchDir scratch;
    EnvVar path("PATH", scratch.path().string());
    auto result = open_with_desktop("https://example.invalid/");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::platform
