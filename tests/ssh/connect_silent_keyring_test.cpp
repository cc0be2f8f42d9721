// ssh_connect while the Secret Service owns its name on the bus and never answers (a
// program of its own: it runs on a private session bus). The lookup costs the store's
// bound once, the connect goes on to the question as if nothing were stored, and the
// channel says once why; a secret to remember is kept in memory and its refusal told the
// same way as any other.
#include <gtest/gtest.h>

#include <chrono>

#include <velmora/platform/credential_store.h>

#include "keyring_session.h"
#include "ssh_harness.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::SshdServer;
using Clock = std::chrono::steady_clock;

const std::string kSilent = "Der Secret Service antwortet nicht (Zeitüberschreitung).";

// Far below the 25 s that each unanswered D-Bus call cost before (some 50 s before the
// question), far above the store's bound, so that load cannot make the test fail.
constexpr auto kWellBounded = std::chrono::seconds(20);

std::vector<nlohmann::json> notices(const RecordingChannel& channel) {
    std::vector<nlohmann::json> out;
    for (const auto& m : channel.messages())
        if (m.is_object() && m.contains("notice")) out.push_back(m);
    return out;
}

class SilentKeyringConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keyring_ = new secrets::testing::KeyringSession(secrets::testing::KeyringSession::Service::silent);
    }
    static void TearDownTestSuite() {
        delete keyring_;
        keyring_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(keyring_->ready()) << keyring_->failure();
        sshd = SshdServer::start();
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        h.ctx.secrets = std::make_shared<secrets::Secrets>(platform::make_secret_service_store());
    }

    // The server's key learned beforehand, with the secret from the call and remembered
    // in a table of its own (the keyring is asked nothing), so that the connects under
    // test need no trust step and find nothing in memory.
    void learn_server_key(const velmora::Host& host, const std::string& secret) {
        auto keyring = h.ctx.secrets;
        h.ctx.secrets = std::make_shared<secrets::Secrets>(nullptr);
        auto req = request_for(host);
        req.secret = secret;
        auto learned = connect_trusting(h, req);
        h.ctx.secrets = keyring;
        ASSERT_TRUE(learned) << learned.error().to_json().dump();
        disconnect_wait(h, *learned);
    }

    static secrets::testing::KeyringSession* keyring_;
    std::unique_ptr<SshdServer> sshd;
    Harness h;
};
secrets::testing::KeyringSession* SilentKeyringConnect::keyring_ = nullptr;

TEST_F(SilentKeyringConnect, TheQuestionComesWithinTheBoundAndTheNoticeIsToldOnce) {
    const auto& user = SshdServer::password_user();
    auto key = sshd->make_client_key("id_silent", "phrase");
    struct Case {
        const char* name;
        velmora::Host host;
        std::string secret;
        const char* question;
    } cases[] = {
        {"password", password_host(*sshd), user.password, R"({"kind":"need_password","wrong":false})"},
        {"passphrase", key_host(*sshd, key), "phrase", R"({"kind":"need_passphrase","wrong":false})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        learn_server_key(c.host, c.secret);
        auto channel = std::make_shared<RecordingChannel>();
        const auto start = Clock::now();
        auto asked = ssh_connect(h.ctx, request_for(c.host, channel));
        EXPECT_LT(Clock::now() - start, kWellBounded);
        ASSERT_FALSE(asked);
        EXPECT_EQ(asked.error().to_json().dump(), c.question);
        auto said = notices(*channel);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0]["notice"],
                  "Schlüsselbund nicht gelesen: Velmora fragt, als wäre nichts gespeichert. Grund: " + kSilent);
        EXPECT_EQ(said[0]["kind"], "keyring_unread");
    }
}

TEST_F(SilentKeyringConnect, ASecretToRememberIsKeptInMemoryAndTheSilenceTold) {
    const auto& user = SshdServer::password_user();
    const auto host = password_host(*sshd);
    learn_server_key(host, user.password);
    auto channel = std::make_shared<RecordingChannel>();
    auto req = request_for(host, channel);
    req.secret = user.password;
    req.remember = true;
    const auto start = Clock::now();
    auto connected = ssh_connect(h.ctx, req);
    EXPECT_LT(Clock::now() - start, kWellBounded);
    ASSERT_TRUE(connected) << connected.error().to_json().dump();
    auto said = notices(*channel);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["notice"],
              "Nicht im Schlüsselbund gespeichert: Velmora behält die Eingabe nur bis zum Beenden und fragt beim "
              "nächsten Start wieder. Grund: " +
                  kSilent);
    ASSERT_TRUE(write_wait(h, *connected, "echo after-silence\n"));
    EXPECT_TRUE(channel->wait_output("after-silence"));
    EXPECT_EQ(notices(*channel).size(), 1u);

    // Remembered in memory: the next connect asks neither the user nor the keyring.
    auto next_channel = std::make_shared<RecordingChannel>();
    auto again = ssh_connect(h.ctx, request_for(host, next_channel));
    ASSERT_TRUE(again) << again.error().to_json().dump();
    EXPECT_TRUE(notices(*next_channel).empty());
}

}  // namespace
}  // namespace velmora::ssh::testing
