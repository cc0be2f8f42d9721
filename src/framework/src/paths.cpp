// The framework's paths are the platform layer's folders; a missing home folder reads the
// same to the page whichever path asked for it.
#include "velmora/framework/app.h"
#include "velmora/platform/folders.h"

namespace velmora::framework {

namespace {

constexpr const char* kNoHome = "Kein Benutzerordner gefunden.";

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
