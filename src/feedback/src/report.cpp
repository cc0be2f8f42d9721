// The report body and its signature.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "velmora/base/hex.h"
#include "velmora/feedback/feedback.h"

namespace velmora::feedback {

namespace detail {
std::string_view signing_key();
}

std::string report_body(std::string_view reporter_id, std::string_view message, std::string_view contact,
                        bool include_logs, std::string_view logs) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["reporter_id"] = reporter_id;
    body["version"] = "0.21.1";
    body["message"] = message;
    body["contact"] = contact;
    body["include_logs"] = include_logs;
    body["logs"] = logs;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string report_signature(std::string_view ts, std::string_view body) {
    std::string input;
    input.reserve(ts.size() + 1 + body.size());
    input.append(ts).append(".").append(body);
    const auto key = detail::signing_key();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &mac_len);
    return hex_lower({mac, mac_len});
}

}  // namespace velmora::feedback
