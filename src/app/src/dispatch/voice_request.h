#pragma once
// The raw body of a dictation call: 32-bit float samples (16 kHz, mono, low byte first) with
// the model id and language in request headers.
#include <string>
#include <vector>

#include "velmora/base/error.h"
#include "velmora/framework/invocation.h"
#include <velmora/base/texts.h>

namespace velmora::app {

inline constexpr std::size_t kMaxRecordingBytes = 67108864;  // 64 MiB
inline constexpr const char* kRecordingLost = texts::kRecordingLost.c_str();

struct VoiceRequest {
    std::vector<float> samples;
    std::string model;  // empty when the header is absent or not plain visible ASCII
    std::string lang;   // likewise; empty means "detect"
};

// Fails with "Die Aufnahme kam nicht an." for a JSON payload or a body over 64 MiB.
// Trailing bytes that do not fill a sample are ignored.
ErrorOr<VoiceRequest> decode_voice_request(const framework::Invocation& call);

}  // namespace velmora::app
