// The end of the program with calls still running: SIGTERM answers every call that waits,
// tells the blocking pool to stop, and the process ends without waiting for a job that does
// not stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "velmora_process.h"

using namespace velmora::testing;

TEST(LoopbackShutdown, SigtermAnswersTheCallsInFlightAndEndsTheProcess) {
    auto app = VelmoraProcess::start(VelmoraProcess::built("velmora_framework_testapp"));
    ASSERT_TRUE(app) << VelmoraProcess::last_error();
    auto task = std::async(std::launch::async, [&] {
        return app->call("delay", {{"ms", 600000}, {"id", 1}}, {}, 60s);
    });
    auto job = std::async(std::launch::async, [&] { return app->call("block", {{"ms", 600000}, {"id", 2}}, {}, 60s); });
    auto channels = app->open_channels("ending");
    ASSERT_TRUE(channels);
    // Both calls are running once a later call has been answered (calls are dispatched in order
    // of arrival on the UI thread).
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(app->call("echo", {}).ok);
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);

    for (auto* call : {&task, &job}) {
        ASSERT_EQ(call->wait_for(30s), std::future_status::ready);
        auto r = call->get();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.value, "Die Anwendung wird beendet.");
    }
    auto status = app->wait_exit(20s);
    ASSERT_TRUE(status) << "the process still runs";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(channels->next(5s)) << "the channel socket ends with the program";
}
