#pragma once
// The clipboard plug-in: reads and writes the GTK clipboard's text. UI thread.
//   read_text {} -> the clipboard's text ("" when it holds none)
//   write_text {text} -> null
#include <nlohmann/json.hpp>

#include "velmora/base/reply.h"

namespace velmora::framework::plugins {

void clipboard_read_text(Reply reply);
void clipboard_write_text(const nlohmann::json& args, Reply reply);

}  // namespace velmora::framework::plugins
