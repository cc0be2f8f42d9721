#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
    test::spill(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() +
                            ".part'\necho done >> '" + out.string() + ".part'\nmv '" + out.string() + ".part' '" +
                            out.string() + "'\n");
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

// An xdg-open stand-in that writes "<fd> <link target>" for each descriptor it holds.
void install_fd_lister(const std::filesystem::path& bin, const std::filesystem::path& out) {
    std::filesystem::create_directories(bin);
    const auto script = bin / "xdg-open";
    test::spill(script,
                "#!/bin/sh\nfor f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" "
                "\"$(readlink \"$f\")\"; done > '" +
                    out.string() + ".part'\nmv '" + out.string() + ".part' '" + out.string() + "'\n");
    ::chmod(script.c_str(), 0755);
}

TEST(OpenWithDesktop, TheStartedProgramHoldsOnlyTheStandardDescriptors) {
    ScratchDir scratch;
    const auto out = scratch.path() / "fds";
    install_fd_lister(scratch.path() / "bin", out);
    EnvVar path("PATH", (scratch.path() / "bin").string() + ":/usr/bin:/bin");
    // Descriptors without close-on-exec, as a library or a stream might open them.
    const auto marker = scratch.path() / "marker";
    test::spill(marker, "m");
    const int file = ::open(marker.c_str(), O_RDONLY);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_GE(file, 0);

    ASSERT_TRUE(open_with_desktop("https://example.invalid/"));
    while (!std::filesystem::exists(out)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string listing = test::slurp(out);
    ::close(file);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(marker.string()), std::string::npos) << listing;
    EXPECT_NE(listing.find("1 " + out.string() + ".part"), std::string::npos) << listing;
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
