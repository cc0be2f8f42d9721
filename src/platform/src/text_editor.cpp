#include "velmora/platform/text_editor.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>
#include <string>

namespace velmora::platform {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// GIO reports a terminal handler without a terminal emulator as a plain I/O failure, while
// a program that cannot be started comes as a spawn error.
bool lacks_terminal(GAppInfo* info, const GError* error) {
    if (!G_IS_DESKTOP_APP_INFO(info)) return false;
    if (!g_desktop_app_info_get_boolean(G_DESKTOP_APP_INFO(info), "Terminal")) return false;
    return error->domain == G_IO_ERROR;
}

}  // namespace

ErrorOr<void> open_in_text_editor(const std::filesystem::path& file) {
    GObjectPtr<GAppInfo> info(g_app_info_get_default_for_type("text/plain", FALSE));
    if (!info) return fail(kNoTextEditor);

    // GIO's own launch, as the desktop does it: the whole Exec line with its field codes
    // (the copy takes the place of %f or %u, quoted, so it is only ever an argument),
    // Terminal=true through a terminal emulator, flatpak and snap wrappers as written.
    // Without a launch context nothing here needs a main loop, so any thread may do it.
    // The default spawn flags close every descriptor but standard input, output and error
    // in the child, and reap the launcher: nothing of ours stays open in the editor.
    GObjectPtr<GFile> copy(g_file_new_for_path(file.c_str()));
    GList files{copy.get(), nullptr, nullptr};
    GError* error = nullptr;
    if (g_app_info_launch(info.get(), &files, nullptr, &error)) return {};
    if (!error) return fail(kNoTextEditor);
    std::string text = lacks_terminal(info.get(), error) ? kNoTerminal : error->message;
    g_error_free(error);
    return fail(std::move(text));
}

}  // namespace velmora::platform
