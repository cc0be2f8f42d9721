#include "velmora/base/reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

struct Seen {
    std::vector<std::pair<bool, nlohmann::json>> answers;
    Reply make() {
        return Reply([this](bool ok, nlohmann::json v) { answers.emplace_back(ok, std::move(v)); });
    }
};

TEST(Reply, AnswersExactlyOnce) {
    Seen seen;
    {
        Reply r = seen.make();
        r.resolve(42);
        r.reject("late");
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(seen.answers.size(), 1u);
    EXPECT_TRUE(seen.answers[0].first);
    EXPECT_EQ(seen.answers[0].second, 42);
}

TEST(Reply, DroppedReplyRejectsTheCall) {
    Seen seen;
    { Reply r = seen.make(); }
    ASSERT_EQ(seen.answers.size(), 1u);
    EXPECT_FALSE(seen.answers[0].first);
}

TEST(Reply, MovedReplyAnswersOnlyThroughTheNewOwner) {
    Seen seen;
    Reply a = seen.make();
    Reply b = std::move(a);
    EXPECT_TRUE(a.answered());
    b.resolve(nullptr);
    ASSERT_EQ(seen.answers.size(), 1u);
    EXPECT_TRUE(seen.answers[0].first);
}

// An answer already written as text goes to the text sink, once; without one it is parsed
// and resolved like any other.
TEST(Reply, TextAnswersGoToTheTextSinkOrAreParsed) {
    Seen seen;
    std::vector<std::string> texts;
    {
        Reply r([&](bool ok, nlohmann::json v) { seen.answers.emplace_back(ok, std::move(v)); },
                [&](std::string text) { texts.push_back(std::move(text)); });
        r.resolve_text(R"({"a":[1,2]})");
        r.resolve(3);
        r.resolve_text("4");
    }
    EXPECT_EQ(texts, std::vector<std::string>{R"({"a":[1,2]})"});
    EXPECT_TRUE(seen.answers.empty());
    {
        Reply r = seen.make();
        r.resolve_text(R"({"b":true})");
    }
    ASSERT_EQ(seen.answers.size(), 1u);
    EXPECT_TRUE(seen.answers[0].first);
    EXPECT_EQ(seen.answers[0].second, nlohmann::json::parse(R"({"b":true})"));
    {
        Reply r([&](bool ok, nlohmann::json v) { seen.answers.emplace_back(ok, std::move(v)); },
                [&](std::string text) { texts.push_back(std::move(text)); });
    }
    EXPECT_EQ(texts.size(), 1u);  // dropped unanswered: rejected through the plain sink
    ASSERT_EQ(seen.answers.size(), 2u);
    EXPECT_FALSE(seen.answers[1].first);
}

TEST(Reply, OverwritingAnUnansweredReplyRejectsIt) {
    Seen first, second;
    Reply r = first.make();
    r = second.make();
    ASSERT_EQ(first.answers.size(), 1u);
    EXPECT_FALSE(first.answers[0].first);
    EXPECT_TRUE(second.answers.empty());
}

}  // namespace
}  // namespace velmora
