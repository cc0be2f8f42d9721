#include "velmora/platform/web_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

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

namespace {

bool plain_http(const char* url) {
    CURLU* parsed = curl_url();
    if (!parsed) return true;  // unknown: held to the stricter rule
    bool plain = true;
    char* scheme = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        plain = std::strcmp(scheme, "https") != 0;
    }
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return plain;
}

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text[0] ? text : "?";
}

}  // namespace

std::string loopback_no_proxy() {
    std::string list = "localhost,127.0.0.1,::1";
    const char* user = std::getenv("no_proxy");
    if (!user) user = std::getenv("NO_PROXY");
    if (!user || !*user) return list;
    if (std::string_view(user) == "*") return "*";
    return list + "," + user;
}

bool loopback_socket_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

EndpointGuard::EndpointGuard(CURL* curl) : curl_(curl) {
    // Setting the list replaces libcurl's own reading of no_proxy, hence the merge.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, loopback_no_proxy().c_str());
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

// The address here is the one the socket really connects to: the server's, or a proxy's.
// Plain http must stay on this computer whatever the URL says, so a proxy elsewhere (one the
// no_proxy list did not keep out, or one set on the handle) ends the transfer unconnected.
curl_socket_t EndpointGuard::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<EndpointGuard*>(self);
    if (!guard->current_allowed()) return CURL_SOCKET_BAD;
    char* url = nullptr;
    curl_easy_getinfo(guard->curl_, CURLINFO_EFFECTIVE_URL, &url);
    if (plain_http(url) && !loopback_socket_address(&address->addr)) {
        guard->refused_address_ = address_text(&address->addr);
        return CURL_SOCKET_BAD;
    }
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
