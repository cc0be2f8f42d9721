// Remembered secrets through a real Secret Service (gnome-keyring on a private session bus).
#include <gtest/gtest.h>

#include "keyring_session.h"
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

class Keyring : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = new testing::KeyringSession(); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->failure(); }

    static testing::KeyringSession* session_;
};
testing::KeyringSession* Keyring::session_ = nullptr;

TEST_F(Keyring, StoreRoundTrip) {
    auto store = platform::make_secret_service_store();
    ASSERT_TRUE(store->available());
    EXPECT_FALSE(store->read("u@a:22").has_value());
    ASSERT_TRUE(store->write("u@a:22", "first ü secret").has_value());
    EXPECT_EQ(store->read("u@a:22").value(), "first ü secret");
    ASSERT_TRUE(store->write("u@a:22", "second").has_value());
    EXPECT_EQ(store->read("u@a:22").value(), "second");
    EXPECT_FALSE(store->read("u@a:2222").has_value());
    ASSERT_TRUE(store->remove("u@a:22").has_value());
    EXPECT_FALSE(store->read("u@a:22").has_value());
    EXPECT_TRUE(store->remove("u@a:22").has_value());  // already gone
}

TEST_F(Keyring, RememberedWithStoreOutlivesTheProcessTable) {
    auto stored = host("u", "stored.test", 22);
    auto memory_only = host("u", "memory.test", 22);
    {
        Secrets secrets(platform::make_secret_service_store());
        EXPECT_TRUE(secrets.remember(secret_account(stored), "kept", true));
        EXPECT_TRUE(secrets.remember(secret_account(memory_only), "dropped", false));
        EXPECT_TRUE(secret_saved(secrets, stored));
        EXPECT_TRUE(secret_saved(secrets, memory_only));
    }
    // A fresh table stands for the next run of the program.
    Secrets next_run(platform::make_secret_service_store());
    EXPECT_TRUE(secret_saved(next_run, stored));
    EXPECT_FALSE(secret_saved(next_run, memory_only));
    EXPECT_EQ(next_run.lookup(secret_account(stored)), "kept");
    EXPECT_EQ(next_run.in_memory(secret_account(stored)), std::nullopt);

    secret_forget(next_run, stored, {});
    EXPECT_FALSE(secret_saved(next_run, stored));
    EXPECT_FALSE(platform::make_secret_service_store()->read(secret_account(stored)).has_value());
}

TEST_F(Keyring, ForgetKeepsASharedKeyPassphrase) {
    Secrets secrets(platform::make_secret_service_store());
    auto a = host("u", "a", 22, "/keys/shared");
    auto b = host("w", "b", 2200, "/keys/shared");
    secrets.remember(secret_account(a), "phrase", true);
    secret_forget(secrets, a, {host("x", "y", 1), b});
    Secrets next_run(platform::make_secret_service_store());
    EXPECT_TRUE(secret_saved(next_run, b));
    secret_forget(secrets, a, {});
    EXPECT_FALSE(secret_saved(secrets, b));
    EXPECT_FALSE(secret_saved(next_run, b));
}

}  // namespace
}  // namespace velmora::secrets
