// tunnel_start and tunnel_stop inside the built program, driven over its loopback host
// against a real sshd.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sshd_login.h"
#include "tcp_peers.h"
#include "velmora_process.h"

namespace velmora::tunnel::testing {
namespace {

using namespace velmora::testing;
using nlohmann::json;

// Sends the whole request before reading anything, so it suits short messages; large echoed data
// needs the writer thread of round_trip. A refused connection gives nullopt.
std::optional<std::string> exchange(std::uint16_t port, const std::string& request) {
    int fd = connect_local(port);
    if (fd < 0) return std::nullopt;
    send_all(fd, request);
    ::shutdown(fd, SHUT_WR);
    auto answer = read_all(fd);
    ::close(fd);
    return answer;
}

TEST(TunnelServed, StartRelayAndStopThroughTheProgram) {
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const auto key = sshd->make_client_key("id_tunnel_served", "");
    const auto ssh_dir = client_ssh_dir(*sshd);
    VelmoraProcess::Options options;
    options.env = {{"VELMORA_SSH_DIR", ssh_dir.string()}};
    auto app = VelmoraProcess::start(std::move(options));
    ASSERT_TRUE(app) << VelmoraProcess::last_error();
    auto channels = app->open_channels("page1");
    ASSERT_TRUE(channels);

    json host = fixture_host(*sshd, key);
    json args = {{"host", host}, {"remember", false},         {"cols", 80},
                 {"rows", 24},   {"onData", "__channel__:1"}, {"trust", sshd->host_fingerprint()}};
    auto connected = app->call("ssh_connect", args, "page1");
    ASSERT_TRUE(connected.ok) << connected.value;
    const auto id = connected.value.get<std::uint32_t>();

    TcpServer http(http_responder("served through the tunnel"));
    auto local = app->call(
        "tunnel_start",
        {{"id", id}, {"kind", "local"}, {"listenPort", 0}, {"targetHost", "127.0.0.1"}, {"targetPort", http.port()}},
        "page1");
    ASSERT_TRUE(local.ok) << local.value;
    // Tunnel ids count from 1 across both kinds: the remote tunnel below gets 2.
    EXPECT_EQ(local.value["tid"], 1);
    const auto port = local.value["port"].get<std::uint16_t>();
    // Comparing the optional directly makes a refused or failed exchange a plain mismatch, with no
    // dereference of an empty value.
    EXPECT_EQ(exchange(port, "GET / HTTP/1.0\r\n\r\n"), http_response("served through the tunnel"));

    TcpServer target(echo);
    auto remote = app->call(
        "tunnel_start",
        {{"id", id}, {"kind", "remote"}, {"listenPort", 0}, {"targetHost", "127.0.0.1"}, {"targetPort", target.port()}},
        "page1");
    ASSERT_TRUE(remote.ok) << remote.value;
    EXPECT_EQ(remote.value["tid"], 2);
    EXPECT_EQ(exchange(remote.value["port"].get<std::uint16_t>(), "ping"), std::optional<std::string>("ping"));

    // An unknown kind must be answered with status 400 and the text for the user, while the two
    // running tunnels stay up.
    auto bad = app->call("tunnel_start",
                         {{"id", id}, {"kind", "dynamic"}, {"listenPort", 0}, {"targetHost", "x"}, {"targetPort", 1}},
                         "page1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.value, "Unbekannte Tunnel-Art.");
    // 70000 does not fit a 16-bit port. It has to be rejected, not cut down to 70000 - 65536 =
    // 4464, which would open a listener on a port nobody asked for.
    auto no_port = app->call(
        "tunnel_start", {{"id", id}, {"kind", "local"}, {"listenPort", 70000}, {"targetHost", "x"}, {"targetPort", 1}},
        "page1");
    EXPECT_EQ(no_port.status, 400);

    // A null value is the success answer. The port must refuse connections as soon as the answer
    // is there, and stopping the same tunnel a second time is a success as well.
    EXPECT_EQ(app->call("tunnel_stop", {{"id", id}, {"tid", 1}}, "page1").value, nullptr);
    EXPECT_EQ(connect_local(port), -1);
    EXPECT_EQ(app->call("tunnel_stop", {{"id", id}, {"tid", 1}}, "page1").value, nullptr);
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", id}}, "page1").value, nullptr);
    // Tunnel 2 was never stopped by hand, yet after the disconnect the missing connection decides
    // the answer: an error text instead of the null that a repeated stop gets on a live
    // connection.
    EXPECT_EQ(app->call("tunnel_stop", {{"id", id}, {"tid", 2}}, "page1").value, "Die Verbindung besteht nicht mehr.");
}

}  // namespace
}  // namespace velmora::tunnel::testing
