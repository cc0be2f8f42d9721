#include "velmora/platform/text_editor.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "velmora/platform/spawn.h"

namespace velmora::platform {

ErrorOr<void> open_in_text_editor(const std::filesystem::path& file) {
    std::string program;
    {
        GAppInfo* info = g_app_info_get_default_for_type("text/plain", FALSE);
        if (!info) return fail(kNoTextEditor);
        if (const char* exe = g_app_info_get_executable(info)) program = exe;
        g_object_unref(info);
    }
    if (program.empty()) return fail(kNoTextEditor);
    auto pid = spawn_program({program, file.string()});
    if (!pid) return std::unexpected(pid.error());
    // Nobody waits for the editor; reap it when it ends so no zombie stays.
    std::thread([pid = *pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return {};
}

}  // namespace velmora::platform
