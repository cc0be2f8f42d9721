// The names of a host, and remembered secrets when no Secret Service answers.
#include <cstdlib>

#include <gtest/gtest.h>

#include "velmora/secrets/secrets.h"

namespace velmora::secrets {
namespace {

velmora::Host host(std::string user, std::string address, std::uint16_t port, std::string key_path = {}) {
    velmora::Host h;
    h.name = "n";
    h.user = std::move(user);
    h.address = std::move(address);
    h.port = port;
    h.key_path = std::move(key_path);
    return h;
}

TEST(HostNames, SecretAccount) {
    EXPECT_EQ(secret_account(host(" u ", "a.test ", 2222)), " u @a.test :2222");
    EXPECT_EQ(secret_account(host("u", "a", 22, "~/.ssh/id")), "~/.ssh/id");
    EXPECT_EQ(secret_account(host("x", "y", 1, "/home/u/.ssh/id")), "/home/u/.ssh/id");
}

TEST(HostNames, HostRefIsStableAndPortSensitive) {
    std::string ref = host_ref(host("u", "a.test", 22));
    EXPECT_EQ(ref.size(), 13u);
    EXPECT_TRUE(ref.starts_with("host#"));
    EXPECT_EQ(ref.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(ref, host_ref(host("u", "a.test", 22, "/other/key")));
    EXPECT_NE(ref, host_ref(host("u", "a.test", 23)));
    EXPECT_NE(ref, host_ref(host("u", "a.test", 22 * 256)));  // port bytes are ordered
    EXPECT_NE(ref, host_ref(host("v", "a.test", 22)));
}

// Golden values computed outside the program over the documented input: the 17-byte prefix
// "velmora.host_ref1", user, "@", address, ":", the port as two bytes low byte first, e.g.
//   printf 'velmora.host_ref1u@a.test:\x16\x00' | sha256sum
TEST(HostNames, HostRefGoldenValues) {
    struct Case {
        const char* user;
        const char* address;
        std::uint16_t port;
        const char* ref;
    } cases[] = {
        {"u", "a.test", 22, "host#4dd5cdc0"},
        {"u", "a.test", 2222, "host#1ebb4bfa"},  // 0x08AE: bytes AE 08
        {"j\xC3\xBCrgen", "h\xC3\xB6st.test", 2222, "host#746b5a3e"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_ref(host(c.user, c.address, c.port)), c.ref) << c.user;
}

TEST(MemoryOnly, NoSecretServiceFallsBackToMemory) {
    // A session bus address where nothing listens: the store cannot answer.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
    auto store = platform::make_secret_service_store();
    EXPECT_FALSE(store->available());
    EXPECT_FALSE(store->write("acct", "s").has_value());
    EXPECT_FALSE(store->read("acct").has_value());

    Secrets secrets(store);
    auto h = host("u", "a", 22);
    EXPECT_FALSE(secret_saved(secrets, h));
    // Asked to keep it: the store's failure is told, the secret is in memory all the same.
    auto kept = secrets.remember(secret_account(h), "pw", true);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "Es antwortet kein Secret Service.");
    EXPECT_TRUE(secret_saved(secrets, h));
    EXPECT_EQ(secrets.lookup(secret_account(h)), "pw");
    EXPECT_TRUE(secrets.remember(secret_account(h), "pw2", false));  // memory only was asked
    EXPECT_EQ(secrets.in_memory(secret_account(h)), "pw2");
    secret_forget(secrets, h, {});
    EXPECT_FALSE(secret_saved(secrets, h));
    secret_forget(secrets, h, {});  // nothing remembered: still fine
}

TEST(MemoryOnly, ForgetKeepsWhatAnotherHostUses) {
    Secrets secrets(nullptr);
    auto a = host("u", "a", 22, "/keys/shared");
    auto b = host("w", "b", 2222, "/keys/shared");
    auto c = host("u", "a", 22);
    secrets.remember(secret_account(a), "phrase", false);
    secrets.remember(secret_account(c), "password", false);
    secret_forget(secrets, a, {c, b});
    EXPECT_TRUE(secret_saved(secrets, b));
    secret_forget(secrets, a, {c});
    EXPECT_FALSE(secret_saved(secrets, b));
    EXPECT_TRUE(secret_saved(secrets, c));
}

}  // namespace
}  // namespace velmora::secrets
