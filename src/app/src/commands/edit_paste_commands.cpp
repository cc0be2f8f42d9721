// Remote editing, pasting files and images, and the copied-files list. Until the
// file-transfer subsystem is part of this build, each command decodes its arguments fully
// and then fails with one text.
#include "clipboard_wait.h"
#include "commands.h"
#include "velmora/paste/clipboard_readers.h"

namespace velmora::app::commands {

void edit_open(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(tab_key, call.u32("tabKey"));
    VELMORA_DECODE(remote, call.text("remote"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    VELMORA_DECODE(on_event, call.channel("onEvent"));
    call.reject(kNotAvailable);
}

void paste_file(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(local, call.path("local"));
    VELMORA_DECODE(dir, call.text("dir"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    call.reject(kNotAvailable);
}

void paste_image(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(dir, call.text("dir"));
    VELMORA_DECODE(name, call.text("name"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    run_blocking(call, [](Call& c) {
        auto png = paste::read_clipboard_png([&] { return wait_clipboard_image(c.clipboard().get()); });
        if (!png) return c.reject(png.error());
        if (!*png) return c.resolve(nullptr);
        c.reject(kNotAvailable);
    });
}

void clipboard_files(Call& call) {
    run_blocking(call, [](Call& c) {
        auto paths = paste::read_clipboard_files([&] { return wait_clipboard_files(c.clipboard().get()); });
        nlohmann::json list = nlohmann::json::array();
        for (const auto& path : paths) list.push_back(path.string());
        // A path that is not valid UTF-8 cannot be sent; the JSON writer's text says so.
        try {
            (void)list.dump();
        } catch (const nlohmann::json::exception& e) {
            return c.reject(e.what());
        }
        c.resolve(std::move(list));
    });
}

}  // namespace velmora::app::commands
