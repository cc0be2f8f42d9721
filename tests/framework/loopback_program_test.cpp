// The program itself over the loopback host, as the other libraries' tests drive it.
#include <filesystem>

#include "velmora_process.h"

#include <gtest/gtest.h>

using namespace velmora::testing;

// Starts the real program, sends it a known and an unknown command, loads its page and stops it,
// checking the exit status last because nothing answers afterwards.
TEST(LoopbackProgram, TheProgramServesItsPageAndCommands) {
    auto binary = VelmoraProcess::built("velmora");
    // Checked before the start, so a missing binary skips the test instead of failing it.
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << "the program is not built in this build folder";
    auto app = VelmoraProcess::start();
    ASSERT_TRUE(app) << VelmoraProcess::last_error();
    // Pinned text: it has to change together with the version the program reports.
    EXPECT_EQ(app->call("plugin:app|version").value, "0.21.1");
    auto unknown = app->call("ssh_connectx");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.value, "Command ssh_connectx not found");
    auto page = app->request("GET", "/?token=" + app->token());
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.headers.count("content-security-policy"));
    EXPECT_TRUE(std::filesystem::is_directory(app->data_dir())) << "the set-up hook made the data folder";
    EXPECT_EQ(app->stop(), 0) << "SIGTERM ends the event loop and the program normally";
}
