// The main function of the window tests (the memory benchmark links the env without it).
#include <gtest/gtest.h>

#include <cstring>

#include "window_test_env.h"

// Runs the tests on a private Xvfb of their own; listing the tests needs no display.
int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (!listing && !velmora::test::start_private_xvfb()) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
