#include "velmora/base/reply.h"

namespace velmora {

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) answer(false, "Der Befehl wurde ohne Antwort beendet.");
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) answer(false, "Der Befehl wurde ohne Antwort beendet.");
}

void Reply::resolve(nlohmann::ordered_json value) { answer(true, std::move(value)); }
void Reply::reject(nlohmann::ordered_json value) { answer(false, std::move(value)); }

void Reply::answer(bool ok, nlohmann::ordered_json value) {
    auto sink = std::exchange(sink_, nullptr);
    if (!sink) return;
    try {
        sink(ok, std::move(value));
    } catch (...) {
        // The transport failed to deliver; the call counts as answered all the same.
    }
}

}  // namespace velmora
