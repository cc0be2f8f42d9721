#pragma once
// Starts the framework's test program with the loopback host once per test suite.
#include <gtest/gtest.h>

#include "velmora_process.h"

namespace velmora::testing {

class LoopbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app_ = VelmoraProcess::start(VelmoraProcess::built("velmora_framework_testapp")).release();
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(app_, nullptr) << VelmoraProcess::last_error(); }
    static VelmoraProcess& app() { return *app_; }

    static inline VelmoraProcess* app_ = nullptr;
};

}  // namespace velmora::testing
