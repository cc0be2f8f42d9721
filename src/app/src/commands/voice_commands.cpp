// Voice dictation. Until the speech subsystem is part of this build, each command decodes
// its arguments (the dictation's raw body included) and then fails with one text.
#include "../dispatch/voice_request.h"
#include "commands.h"

namespace velmora::app::commands {

void voice_models(Call& call) { call.reject(kNotAvailable); }

void voice_gpu(Call& call) { call.reject(kNotAvailable); }

void voice_download(Call& call) {
    VELMORA_DECODE(id, call.text("id"));
    call.reject(kNotAvailable);
}

void voice_cancel(Call& call) {
    VELMORA_DECODE(id, call.text("id"));
    call.reject(kNotAvailable);
}

void voice_delete(Call& call) {
    VELMORA_DECODE(id, call.text("id"));
    call.reject(kNotAvailable);
}

void voice_preload(Call& call) {
    VELMORA_DECODE(id, call.text("id"));
    call.reject(kNotAvailable);
}

void voice_transcribe(Call& call) {
    VELMORA_DECODE(request, decode_voice_request(call.invocation()));
    call.reject(kNotAvailable);
}

}  // namespace velmora::app::commands
