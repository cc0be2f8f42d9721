#pragma once
// The dialog plug-in: GTK file choosers, modal on the window, answered asynchronously.
//   open {title, directory, multiple, defaultPath, filters: [{name, extensions}]}
//        -> a path, a list of paths (multiple), or null when cancelled
//   save {title, defaultPath, filters} -> a path or null
#include <nlohmann/json.hpp>

#include "velmora/base/reply.h"

typedef struct _GtkWindow GtkWindow;

namespace velmora::framework::plugins {

void dialog_open(GtkWindow* parent, const nlohmann::json& options, Reply reply);
void dialog_save(GtkWindow* parent, const nlohmann::json& options, Reply reply);

}  // namespace velmora::framework::plugins
