#include "velmora/feedback/endpoint.h"

#include <curl/curl.h>

namespace velmora::feedback {

bool endpoint_allowed(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    bool ok = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string s = scheme;
            std::string h = host;
            ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return ok;
}

}  // namespace velmora::feedback
