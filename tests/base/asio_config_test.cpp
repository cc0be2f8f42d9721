// Asio must choose the same pair of allocation functions in every file: it decides between
// aligned_alloc/free and operator new/delete by a macro of libstdc++'s configuration header,
// which is not yet included when an Asio header comes first. Files that decide differently
// share inline functions, the linker keeps one copy of each, and a block allocated one way
// is freed the other. The build says the answer once for all files (cmake/VelmoraDeps.cmake);
// this file includes Asio before anything else, the order in which Asio's own test fails.
#include <asio/detail/config.hpp>

#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
static constexpr bool kAsioFirstUsesAlignedAlloc = true;
#else
static constexpr bool kAsioFirstUsesAlignedAlloc = false;
#endif

#include <gtest/gtest.h>

TEST(AsioConfiguration, AFileThatIncludesAsioFirstAllocatesAsEveryOtherFile) {
    EXPECT_TRUE(kAsioFirstUsesAlignedAlloc);
}
