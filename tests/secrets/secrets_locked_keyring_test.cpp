// "Remember" against a Secret Service whose keyring is locked (its own program: the
// keyring stays locked for the rest of the process, and a private session bus serves one
// process).
#include <gtest/gtest.h>

#include "keyring_session.h"
#include "velmora/secrets/secrets.h"

namespace velmora::secrets {
namespace {

TEST(LockedKeyring, TheSecretIsKeptInMemoryAndTheRefusalIsTold) {
    testing::KeyringSession session;
    ASSERT_TRUE(session.ready()) << session.failure();
    auto locked = keys::testing::run(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
         "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/aliases/default']"});
    ASSERT_EQ(locked.status, 0) << locked.err;

    Secrets secrets(platform::make_secret_service_store());
    auto kept = secrets.remember("u@locked.test:22", "pw", true);
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().message.find("locked"), std::string::npos) << kept.error().message;
    EXPECT_EQ(secrets.in_memory("u@locked.test:22"), "pw");
    EXPECT_FALSE(platform::make_secret_service_store()->read("u@locked.test:22"));
}

}  // namespace
}  // namespace velmora::secrets
