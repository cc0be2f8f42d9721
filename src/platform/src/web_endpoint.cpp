#include "velmora/platform/web_endpoint.h"

#include <sys/socket.h>

#include <cctype>

namespace velmora::platform {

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
            for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return ok;
}

EndpointGuard::EndpointGuard(CURL* curl) : curl_(curl) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, before_lookup);
    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, this);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
}

// libcurl moves its effective URL to a redirect target before it looks the target's name
// up or connects to it, so both callbacks see the address about to be used. A reused
// connection needs neither, and only ever serves the scheme, host and port it was opened
// for, which were checked then. The lookup check keeps even the name of a refused host off
// the network; the socket check also covers names answered from libcurl's cache.
int EndpointGuard::before_lookup(void*, void*, void* self) {
    return static_cast<EndpointGuard*>(self)->current_allowed() ? 0 : 1;
}

curl_socket_t EndpointGuard::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    if (!static_cast<EndpointGuard*>(self)->current_allowed()) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool EndpointGuard::current_allowed() {
    char* url = nullptr;
    if (curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
        refused_ = "?";
        return false;
    }
    if (endpoint_allowed(url)) return true;
    refused_ = url;
    return false;
}

}  // namespace velmora::platform
