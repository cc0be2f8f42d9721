#pragma once
// The rule for every address the program downloads from or sends to (models, updates,
// feedback): https, or plain http to this computer only. It holds for the first address and
// for every redirect target alike, so nothing leaves the machine in the clear.
#include <curl/curl.h>
#include <sys/socket.h>

#include <string>

namespace velmora::platform {

// True for an https URL, or an http URL whose host is 127.0.0.1, localhost or [::1] (in any
// letter case); false for anything else, an unparsable URL included.
bool endpoint_allowed(const std::string& url);

// The user's no_proxy list (no_proxy, else NO_PROXY, as libcurl reads them) with the
// loopback names in front: "localhost,127.0.0.1,::1[,<user's list>]"; "*" stays "*".
std::string loopback_no_proxy();

// True for an IPv4 address in 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8.
bool loopback_socket_address(const sockaddr* address);

// Holds one libcurl handle to endpoint_allowed: before libcurl looks up a name or opens a
// socket for the handle, the URL it is about to fetch (the first one, or a redirect target
// it follows) is checked, and a refused one ends the transfer with nothing sent, not even a
// name lookup. Redirects may go only to http or https. The sockets it opens are
// close-on-exec, so a program started meanwhile never inherits them.
// The rule holds for the connection too, not only for the URL: loopback names are never
// sent through a proxy (they join the user's no_proxy list), and a plain-http transfer may
// open its socket only to a loopback address (127.0.0.0/8 or ::1), so a proxy elsewhere
// never sees it. An https transfer may still go through the user's proxy.
// Attach before curl_easy_perform and set no proxy options after it; the guard must outlive
// the transfer and stay in place.
class EndpointGuard {
public:
    explicit EndpointGuard(CURL* curl);
    EndpointGuard(const EndpointGuard&) = delete;
    EndpointGuard& operator=(const EndpointGuard&) = delete;

    // The URL the guard refused during the transfer; empty when it refused none.
    const std::string& refused() const { return refused_; }
    // The address a plain-http transfer would have connected to that is not a loopback
    // address (a proxy elsewhere); empty when it refused none.
    const std::string& refused_address() const { return refused_address_; }

private:
    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int before_lookup(void* resolver, void* reserved, void* self);
    // What the address rule makes of the URL libcurl is fetching right now: https anywhere,
    // plain http only to this computer's names (and, when the socket opens, its addresses).
    // A refused URL is remembered.
    struct Rule {
        bool allowed = false;
        bool plain_http = true;
    };
    Rule current_rule();
    static Rule rule_of(const char* url);
    friend bool endpoint_allowed(const std::string& url);

    CURL* curl_;
    std::string refused_;
    std::string refused_address_;
};

}  // namespace velmora::platform
