// Remote editing, pasting files and images, and the copied-files list. Until the
// file-transfer subsystem is part of this build, each command fails with one text once its
// arguments have decoded.
#include "commands.h"

namespace velmora::app::commands {

void edit_open(Call& call, edit_open_args&) {
    call.reject(kNotAvailable);
}

void paste_file(Call& call, paste_file_args&) {
    call.reject(kNotAvailable);
}

void paste_image(Call& call, paste_image_args&) {
    call.reject(kNotAvailable);
}

void clipboard_files(Call& call, clipboard_files_args&) { call.reject(kNotAvailable); }

}  // namespace velmora::app::commands
