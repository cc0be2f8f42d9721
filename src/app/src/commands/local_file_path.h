#pragma once
// The check of a local file name that a server hands us lives with the file transfers,
// which use it for every name of a folder download.
#include <velmora/transfer/local_file_path.h>

namespace velmora::app {

using transfer::local_file_path;

}  // namespace velmora::app
