// Key, known-host, secret and import commands through the dispatcher, in a private SSH
// folder.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::json;
using test::Harness;

// The SSH folder is shared by the whole program and outlives the harness, so the key deleted at
// the end would otherwise still be there for other tests.
TEST(KeysCommands, GenerateListShowDelete) {
    Harness h;
    auto made = h.call("key_generate", {{"name", "id_dispatch"}, {"passphrase", nullptr}});
    ASSERT_TRUE(made.ok) << made.value;
    const std::string path = made.value;
    EXPECT_EQ(fs::path(path), test::ssh_folder() / "id_dispatch");
    auto line = h.call("key_public", {{"path", path}});
    ASSERT_TRUE(line.ok) << line.value;
    EXPECT_TRUE(line.value.get<std::string>().starts_with("ssh-ed25519 ")) << line.value;
    json host = {{"name", "web"}, {"address", "a"}, {"port", 22}, {"user", "u"}, {"key_path", path}};
    auto list = h.call("keys_list", {{"hosts", json::array({host})}});
    ASSERT_TRUE(list.ok) << list.value;
    // The shared folder may hold other keys, so the entry is found by its path and not by
    // position. The host "web" names this path as its key_path, which gives the key the hosts list
    // ["web"].
    bool found = false;
    for (const auto& k : list.value) {
        if (k["path"] == path) {
            found = true;
            EXPECT_EQ(k["hosts"], json::array({"web"}));
        }
    }
    EXPECT_TRUE(found) << list.value;
    EXPECT_TRUE(h.call("key_delete", {{"path", path}}).ok);
    EXPECT_FALSE(fs::exists(path));
}

TEST(KeysCommands, KnownHostsAndSecrets) {
    Harness h;
    auto list = h.call("known_hosts_list");
    ASSERT_TRUE(list.ok) << list.value;
    EXPECT_EQ(list.value, json::array());
    // The list was just seen to be empty, so this removes an entry that is not there and still
    // succeeds. Forgetting a secret that was never saved likewise answers null.
    EXPECT_TRUE(h.call("known_host_remove", {{"address", "127.0.0.1"}, {"port", 2222}}).ok);
    json host = {{"name", "web"}, {"address", "a"}, {"port", 22}, {"user", "u"}, {"key_path", ""}};
    EXPECT_EQ(h.call("secret_saved", {{"host", host}}).value, false);
    EXPECT_EQ(h.call("secret_forget", {{"host", host}, {"keep", json::array()}}).value, nullptr);
}

TEST(KeysCommands, ImportFromTheClientConfiguration) {
    Harness h;
    {
        std::ofstream out(test::ssh_folder() / "config");
        out << "Host old\n  HostName 10.0.0.1\nHost fresh\n  HostName 10.0.0.2\n  User me\n  Port 2200\n"
               "Host jumpy\n  ProxyJump old\nHost *\n  User nobody\n";
    }
    // Of the four blocks one is imported. "old" is named as existing and is left out without being
    // reported, "fresh" comes through with port 2200, "jumpy" is listed as skipped, and the
    // pattern "*" appears in neither list.
    auto result = h.call("hosts_import", {{"existing", json::array({"old"})}});
    // Removed before the assertions, since a failed ASSERT leaves the test and would keep the file
    // in the shared folder.
    fs::remove(test::ssh_folder() / "config");
    ASSERT_TRUE(result.ok) << result.value;
    ASSERT_EQ(result.value["hosts"].size(), 1u) << result.value;
    EXPECT_EQ(result.value["hosts"][0]["name"], "fresh");
    EXPECT_EQ(result.value["hosts"][0]["port"], 2200);
    EXPECT_FALSE(result.value["hosts"][0].contains("tunnels"));
    EXPECT_EQ(result.value["skipped"], json::array({"jumpy"}));
}

}  // namespace
