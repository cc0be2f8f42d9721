#pragma once
// What the tests need to know about the sanitizer build (cmake/VelmoraSanitize.cmake).
//
// kSanitized: there AddressSanitizer's shadow memory and the quarantine that holds freed
// blocks back make a process's resident memory say nothing about what our code keeps, and
// its checks slow everything down several times. A test that measures resident memory or
// time still runs there for its behaviour, leaves the figure unchecked, and reports itself
// skipped with kFigureNotMeasured.
//
// LeaksIgnoredHere: a test that makes a library leak on purpose (whisper.cpp keeps a
// damaged model's buffers when loading fails part-way) holds one on the thread that makes
// the call; what that thread allocates meanwhile is not reported as a leak. Nothing else
// is exempt, so a leak of our own elsewhere in the same test is still found.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velmora::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
using LeaksIgnoredHere = __lsan::ScopedDisabler;
#else
inline constexpr bool kSanitized = false;
struct LeaksIgnoredHere {
    LeaksIgnoredHere() {}
};
#endif

inline constexpr const char* kFigureNotMeasured = "the figure of memory or time is not checked in the sanitizer build";

}  // namespace velmora::testing
