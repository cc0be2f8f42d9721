// Remembered secrets against a Secret Service that owns its name on the bus and never
// answers (its own program: a private session bus serves one process). Every store call
// ends as "did not answer" after the store's bound, rather than after D-Bus's own 25 s
// per call, and memory keeps working.
#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "keyring_session.h"
#include "velmora/secrets/secrets.h"

namespace velmora::secrets {
namespace {

using Clock = std::chrono::steady_clock;
using platform::StoreError;

const std::string kTimedOut = "Der Secret Service antwortet nicht (Zeitüberschreitung).";

// Far below the 25 s that one unanswered D-Bus call costs without the bound, far above
// the bound itself, so that load cannot make the test fail.
constexpr auto kWellBounded = std::chrono::seconds(20);

class SilentKeyring : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = new testing::KeyringSession(testing::KeyringSession::Service::silent); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->failure(); }

    static testing::KeyringSession* session_;
};
testing::KeyringSession* SilentKeyring::session_ = nullptr;

TEST_F(SilentKeyring, EveryStoreCallEndsAsUnanswered) {
    auto store = platform::make_secret_service_store();
    struct Case {
        const char* call;
        std::function<std::optional<StoreError>()> run;
    } cases[] = {
        {"read",
         [&]() -> std::optional<StoreError> {
             auto r = store->read("u@a:22");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"write",
         [&]() -> std::optional<StoreError> {
             auto r = store->write("u@a:22", "pw");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"remove",
         [&]() -> std::optional<StoreError> {
             auto r = store->remove("u@a:22");
             return r ? std::nullopt : std::optional(r.error());
         }},
    };
    for (auto& c : cases) {
        const auto start = Clock::now();
        auto error = c.run();
        EXPECT_LT(Clock::now() - start, kWellBounded) << c.call;
        ASSERT_TRUE(error.has_value()) << c.call;
        EXPECT_EQ(error->kind, StoreError::Kind::silent) << c.call;
        EXPECT_EQ(error->message, kTimedOut) << c.call;
    }
    const auto start = Clock::now();
    EXPECT_FALSE(store->available());
    EXPECT_LT(Clock::now() - start, kWellBounded);
}

TEST_F(SilentKeyring, ALookupSaysWhyAndARememberIsToldTheSameWay) {
    Secrets secrets(platform::make_secret_service_store());
    auto found = secrets.find("u@silent.test:22");
    EXPECT_FALSE(found.secret.has_value());
    EXPECT_EQ(found.unread, kTimedOut);

    // Asked to keep it: the store's silence is the reason told; the secret is in memory.
    const auto start = Clock::now();
    auto kept = secrets.remember("u@silent.test:22", "pw", true);
    EXPECT_LT(Clock::now() - start, kWellBounded);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, kTimedOut);
    found = secrets.find("u@silent.test:22");
    EXPECT_EQ(found.secret, "pw");  // memory first: the store is not asked
    EXPECT_FALSE(found.unread.has_value());
    secrets.forget("u@silent.test:22");
    EXPECT_EQ(secrets.in_memory("u@silent.test:22"), std::nullopt);
}

}  // namespace
}  // namespace velmora::secrets
