// The plain-text editor launch in this process, with a stand-in handler for text/plain in
// private XDG folders. GIO reads those folders once per process, so this program holds one
// handler; the table of handlers runs through the built program in tests/edit.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform_test_util.h"
#include "velmora/platform/text_editor.h"

namespace velmora::platform {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

// Set before GIO first looks, and kept for the life of the process.
class PrivateDesktop : public ::testing::Environment {
public:
    void SetUp() override {
        root = scratch.path();
        const auto data = root / "data", config = root / "config", empty = root / "empty";
        for (const auto& d : {data / "applications", config, empty}) fs::create_directories(d);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", empty.c_str(), 1);
        // No session bus: GIO's launch notice then goes nowhere, and no bus is started for it.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
        ::unsetenv("DISPLAY");

        // The editor writes its arguments, then "<fd> <link target>" per descriptor it
        // holds, then renames the record into place.
        out = root / "record";
        const auto editor = root / "editor";
        test::spill(editor,
                    "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; for f in /proc/$$/fd/*; do "
                    "printf '%s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; done; } > '" +
                        out.string() + ".part'\nmv '" + out.string() + ".part' '" + out.string() + "'\n");
        ::chmod(editor.c_str(), 0755);
        test::spill(data / "applications" / "velmora-test-editor.desktop",
                    "[Desktop Entry]\nType=Application\nName=Test editor\nExec=" + editor.string() +
                        " %f\nMimeType=text/plain;\n");
        test::spill(config / "mimeapps.list", "[Default Applications]\ntext/plain=velmora-test-editor.desktop\n");
    }

    static inline fs::path root, out;

private:
    ScratchDir scratch;
};
[[maybe_unused]] const auto* const kPrivateDesktop = ::testing::AddGlobalTestEnvironment(new PrivateDesktop);

TEST(TextEditor, TheEditorGetsTheFileAsItsArgumentAndOnlyTheStandardDescriptors) {
    const auto file = PrivateDesktop::root / "a b; touch pwned $(x).txt";
    test::spill(file, "#!/bin/sh\ntouch '" + (PrivateDesktop::root / "ran").string() + "'\n");
    // Descriptors without close-on-exec, as a library or a stream might open them.
    const int plain = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    ASSERT_TRUE(open_in_text_editor(file));
    const auto& out = PrivateDesktop::out;
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string record = test::slurp(out);
    ::close(plain);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(record.rfind("1\n" + file.string() + "\n", 0), 0u) << record;
    EXPECT_EQ(record.find("socket:"), std::string::npos) << record;
    EXPECT_EQ(record.find(" " + file.string()), std::string::npos) << record;
    EXPECT_FALSE(fs::exists(PrivateDesktop::root / "ran"));
    EXPECT_FALSE(fs::exists(PrivateDesktop::root / "pwned"));
}

}  // namespace
}  // namespace velmora::platform
