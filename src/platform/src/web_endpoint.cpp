#include "velmora/platform/web_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>

namespace velmora::platform {

// Anything that does not parse is refused.
EndpointGuard::Rule EndpointGuard::rule_of(const char* url) {
    Rule rule;
    CURLU* parsed = curl_url();
    if (!parsed) return rule;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string s = scheme;
            std::string h = host;
            for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            rule.plain_http = s != "https";
            rule.allowed = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return rule;
}

namespace {

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text[0] ? text : "?";
}

}  // namespace

bool endpoint_allowed(const std::string& url) { return EndpointGuard::rule_of(url.c_str()).allowed; }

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
    return static_cast<EndpointGuard*>(self)->current_rule().allowed ? 0 : 1;
}

// The address here is the one the socket really connects to: the server's, or a proxy's.
// Plain http must stay on this computer whatever the URL says, so a proxy elsewhere (one the
// no_proxy list did not keep out, or one set on the handle) ends the transfer unconnected.
curl_socket_t EndpointGuard::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* guard = static_cast<EndpointGuard*>(self);
    const auto rule = guard->current_rule();
    if (!rule.allowed) return CURL_SOCKET_BAD;
    if (rule.plain_http && !loopback_socket_address(&address->addr)) {
        guard->refused_address_ = address_text(&address->addr);
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

EndpointGuard::Rule EndpointGuard::current_rule() {
    char* url = nullptr;
    if (curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
        refused_ = "?";
        return {};
    }
    const Rule rule = rule_of(url);
    if (!rule.allowed) refused_ = url;
    return rule;
}

}  // namespace velmora::platform
