#include "voice_request.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmora::app {

namespace {

// A header value counts only when every byte is a visible ASCII character, space or tab.
std::string header_text(const std::map<std::string, std::string>& headers, const char* name) {
    auto it = headers.find(name);
    if (it == headers.end()) return {};
    for (unsigned char c : it->second) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
    }
    return it->second;
}

}  // namespace

ErrorOr<VoiceRequest> decode_voice_request(const framework::Invocation& call) {
    const auto* raw = std::get_if<framework::RawBody>(&call.payload);
    if (!raw || raw->bytes.size() > kMaxRecordingBytes) return fail(kRecordingLost);
    VoiceRequest request;
    const std::size_t count = raw->bytes.size() / 4;
    request.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | std::to_integer<std::uint32_t>(raw->bytes[i * 4 + b]);
        request.samples[i] = std::bit_cast<float>(bits);
    }
    request.model = header_text(raw->headers, "model");
    request.lang = header_text(raw->headers, "lang");
    return request;
}

}  // namespace velmora::app
