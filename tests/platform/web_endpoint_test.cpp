// The address rule for the connection, not only the URL: plain http to this computer never
// goes through a proxy, and a plain-http socket opens only to a loopback address; https may
// still use the user's proxy.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "answering_peer.h"
#include "scoped_env.h"
#include "velmora/platform/web_endpoint.h"

using velmora::platform::EndpointGuard;
using velmora::testing::AnsweringPeer;
using velmora::testing::proxy_env;
using velmora::testing::ScopedEnv;

namespace {

struct Outcome {
    CURLcode code = CURLE_OK;
    std::string refused_address;
};

// One GET through a guarded handle; `adjust` may set options after the guard is attached.
Outcome fetch(const std::string& url, const std::function<void(CURL*)>& adjust = {}) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    EndpointGuard guard(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (adjust) adjust(curl.get());
    Outcome o;
    o.code = curl_easy_perform(curl.get());
    o.refused_address = guard.refused_address();
    return o;
}

}  // namespace

TEST(WebEndpoint, LoopbackNamesJoinTheUsersNoProxyList) {
    struct Case {
        std::optional<std::string> lower, upper;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "localhost,127.0.0.1,::1"},
        {"", std::nullopt, "localhost,127.0.0.1,::1"},
        {"example.org,.corp", std::nullopt, "localhost,127.0.0.1,::1,example.org,.corp"},
        {std::nullopt, "EXAMPLE.ORG", "localhost,127.0.0.1,::1,EXAMPLE.ORG"},
        {"a.example", "b.example", "localhost,127.0.0.1,::1,a.example"},  // libcurl's order
        {"*", std::nullopt, "*"},
    };
    for (const auto& c : cases) {
        ScopedEnv env({{"no_proxy", c.lower}, {"NO_PROXY", c.upper}});
        EXPECT_EQ(velmora::platform::loopback_no_proxy(), c.expected)
            << c.lower.value_or("-") << " " << c.upper.value_or("-");
    }
}

TEST(WebEndpoint, LoopbackSocketAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},         {"127.255.3.9", true}, {"126.0.0.1", false},
        {"10.0.0.1", false},         {"::1", true},         {"::ffff:127.0.0.2", true},
        {"::ffff:192.0.2.1", false}, {"::2", false},        {"fe80::1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage storage{};
        if (std::string(c.address).find(':') != std::string::npos) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1) << c.address;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &in4->sin_addr), 1) << c.address;
        }
        EXPECT_EQ(velmora::platform::loopback_socket_address(reinterpret_cast<sockaddr*>(&storage)), c.loopback)
            << c.address;
    }
}

// Whatever proxy the environment names (on another loopback address, or on another machine:
// 192.0.2.1 is a documentation address no packet is ever sent to here), plain http to
// loopback reaches the server directly: the request line names only the path.
TEST(WebEndpoint, PlainHttpToLoopbackGoesDirect) {
    AnsweringPeer server;
    AnsweringPeer proxy(INADDR_LOOPBACK + 1);  // 127.0.0.2
    ASSERT_NE(server.port(), 0);
    ASSERT_NE(proxy.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/model.bin";
    for (const std::string& address : {proxy.url(), std::string("http://192.0.2.1:9")}) {
        ScopedEnv env(proxy_env(address, "updates.example.org"));
        auto o = fetch(url);
        EXPECT_EQ(o.code, CURLE_OK) << address << ": " << curl_easy_strerror(o.code);
        EXPECT_EQ(o.refused_address, "") << address;
    }
    EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET /model.bin HTTP/1.1", "GET /model.bin HTTP/1.1"}));
    EXPECT_TRUE(proxy.request_lines().empty());
}

// Even when a proxy is set on the handle itself (past the no_proxy list), a plain-http socket
// to an address that is not loopback is never opened: the transfer fails unconnected and the
// guard names the address.
TEST(WebEndpoint, APlainHttpSocketElsewhereIsNeverOpened) {
    AnsweringPeer server;
    ASSERT_NE(server.port(), 0);
    ScopedEnv env({{"http_proxy", std::nullopt},
                   {"all_proxy", std::nullopt},
                   {"ALL_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}});
    auto o = fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/model.bin", [](CURL* c) {
        curl_easy_setopt(c, CURLOPT_PROXY, "http://192.0.2.1:9");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    });
    EXPECT_EQ(o.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(o.code);
    EXPECT_EQ(o.refused_address, "192.0.2.1");
    EXPECT_TRUE(server.request_lines().empty());

    // A proxy on a loopback address keeps plain http on this computer: allowed.
    AnsweringPeer proxy(INADDR_LOOPBACK + 1);
    auto through = fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/model.bin", [&](CURL* c) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.url().c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    });
    EXPECT_EQ(through.code, CURLE_OK) << curl_easy_strerror(through.code);
    EXPECT_EQ(through.refused_address, "");
    ASSERT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_TRUE(proxy.request_lines()[0].starts_with("GET http://127.0.0.1:")) << proxy.request_lines()[0];
}

// https may go through the user's proxy: the tunnel request reaches it.
TEST(WebEndpoint, HttpsMayUseTheProxy) {
    AnsweringPeer proxy(INADDR_LOOPBACK + 1);
    ASSERT_NE(proxy.port(), 0);
    ScopedEnv env(proxy_env(proxy.url(), ""));
    auto o = fetch("https://updates.example.invalid/velmora/dl/latest.json");
    EXPECT_NE(o.code, CURLE_OK);  // the stand-in proxy refuses the tunnel
    EXPECT_EQ(o.refused_address, "");
    ASSERT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(proxy.request_lines()[0], "CONNECT updates.example.invalid:443 HTTP/1.1");
}
