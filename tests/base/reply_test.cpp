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
