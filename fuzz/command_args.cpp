// Command-argument decoding over arbitrary call bodies. Any body not starting with "R" is
// read as the hosts read a JSON call body; an accepted one is the argument object of a
// call: every decoder runs on every key it holds and on a missing key; each either decodes
// or fails with the one argument-error wording. A body starting with "R" is a raw dictation body: the header lines
// "model" and "lang" and then the samples.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "call.h"
#include "call_body.h"
#include "voice_request.h"

namespace {

using velmora::app::Call;
using velmora::framework::Invocation;
using velmora::framework::RawBody;

template <class Result>
void expect_wording(const Result& result, std::string_view key) {
    if (result) return;
    const std::string& text = result.error().message;
    if (!text.starts_with("invalid args `" + std::string(key) + "` for command `fuzz`: ")) std::abort();
}

void decode_all(const Call& call, std::string_view key) {
    expect_wording(call.u16(key), key);
    expect_wording(call.u32(key), key);
    expect_wording(call.u64(key), key);
    expect_wording(call.boolean(key), key);
    expect_wording(call.text(key), key);
    expect_wording(call.path(key), key);
    expect_wording(call.value(key), key);
    expect_wording(call.texts(key), key);
    expect_wording(call.host(key), key);
    expect_wording(call.hosts(key), key);
    expect_wording(call.store(key), key);
    expect_wording(call.channel(key), key);
    expect_wording(call.opt_u32(key), key);
    expect_wording(call.opt_boolean(key), key);
    expect_wording(call.opt_text(key), key);
}

void raw_body(std::string_view text) {
    RawBody raw;
    std::string_view rest = text;
    for (const char* name : {"model", "lang"}) {
        auto nl = rest.find('\n');
        raw.headers[name] = std::string(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    for (char c : rest) raw.bytes.push_back(static_cast<std::byte>(c));
    Invocation inv{"voice_transcribe", std::move(raw), {}, {}};
    auto request = velmora::app::decode_voice_request(inv);
    if (!request || request->samples.size() != rest.size() / 4) std::abort();

    // A raw body never decodes as a JSON argument.
    Call call(std::move(inv), nullptr, nullptr);
    if (call.text("id") || call.opt_text("id")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.starts_with('R')) {
        raw_body(text.substr(1));
        return 0;
    }
    auto json = velmora::framework::parse_call_body(text);
    if (!json) return 0;
    (void)json->dump();  // recursive, as copies and error texts are: the depth bound holds
    Invocation inv{"fuzz", std::move(*json), {}, {}};
    inv.channel = [](const nlohmann::json& reference) -> velmora::ErrorOr<velmora::ChannelPtr> {
        if (!reference.is_string()) return velmora::fail("not a channel reference");
        return velmora::ChannelPtr{};
    };
    Call call(std::move(inv), nullptr, nullptr);
    const auto* payload = std::get_if<nlohmann::json>(&call.invocation().payload);
    int keys = 0;
    if (payload->is_object()) {
        for (const auto& [key, value] : payload->items()) {
            if (++keys > 8) break;
            decode_all(call, key);
        }
    }
    decode_all(call, "absent");
    return 0;
}
