#include "velmora/base/reply.h"

namespace velmora {

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) answer(false, "Der Befehl wurde ohne Antwort beendet.");
        sink_ = std::exchange(other.sink_, nullptr);
        text_sink_ = std::exchange(other.text_sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) answer(false, "Der Befehl wurde ohne Antwort beendet.");
}

void Reply::resolve(nlohmann::ordered_json value) { answer(true, std::move(value)); }
void Reply::reject(nlohmann::ordered_json value) { answer(false, std::move(value)); }

void Reply::resolve_text(std::string json_text) {
    auto text_sink = std::exchange(text_sink_, nullptr);
    if (!text_sink) return answer(true, nlohmann::ordered_json::parse(json_text, nullptr, false));
    if (!std::exchange(sink_, nullptr)) return;
    try {
        text_sink(std::move(json_text));
    } catch (...) {
        // As in answer: the call counts as answered all the same.
    }
}

void Reply::answer(bool ok, nlohmann::ordered_json value) {
    text_sink_ = nullptr;
    auto sink = std::exchange(sink_, nullptr);
    if (!sink) return;
    try {
        sink(ok, std::move(value));
    } catch (...) {
        // The transport failed to deliver; the call counts as answered all the same.
    }
}

}  // namespace velmora
