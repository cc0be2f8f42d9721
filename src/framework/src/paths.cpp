// The framework's paths are the platform layer's folders; a missing home folder reads the
// same to the page whichever path asked for it.
#include "velmora/framework/app.h"
#include "velmora/platform/folders.h"
#include <velmora/base/texts.h>

namespace velmora::framework {

namespace {

constexpr const char* kNoHome = texts::kNoHomeFolder.c_str();

}  // namespace

ErrorOr<std::filesystem::path> AppHandle::home_dir() {
    auto home = platform::home_dir();
    if (!home) return fail(kNoHome);
    return home;
}

ErrorOr<std::filesystem::path> AppHandle::app_data_dir() const {
    auto dir = platform::app_data_dir(context().identifier);
    if (!dir) return fail(kNoHome);
    return dir;
}

}  // namespace velmora::framework
