// What the libraries above keep on a connection: one object per type, made once, gone with
// the connection.
#include <gtest/gtest.h>

#include <velmora/ssh/connection_table.h>

namespace velmora::ssh {
namespace {

// Two small Attachment types are put on a bare Connection, with no server involved, to check that
// get<T>() makes an object on first request, returns that same object afterwards, and lets go of
// it when the connection is destroyed.
struct Counter final : Attachment {
    int value = 0;
};

struct Stoppable final : Attachment {
    int stops = 0;
    void stop(std::function<void()> done) override {
        ++stops;
        done();
    }
};

TEST(Attachments, OneObjectPerTypeMadeOnFirstUse) {
    Connection connection;
    EXPECT_TRUE(connection.attached.all().empty());
    auto first = connection.attached.get<Counter>();
    first->value = 7;
    EXPECT_EQ(connection.attached.get<Counter>(), first);
    EXPECT_EQ(connection.attached.get<Counter>()->value, 7);
    auto other = connection.attached.get<Stoppable>();
    // The two pointers have unrelated types, so both are cast to their common base to be
    // comparable.
    EXPECT_NE(static_cast<Attachment*>(other.get()), static_cast<Attachment*>(first.get()));
    EXPECT_EQ(connection.attached.all().size(), 2u);
}

TEST(Attachments, GoWithTheConnection) {
    std::weak_ptr<Counter> kept;
    {
        auto connection = std::make_shared<Connection>();
        // The weak_ptr adds no owner, so the object lives on only through the connection.
        kept = connection->attached.get<Counter>();
        EXPECT_FALSE(kept.expired());
    }
    EXPECT_TRUE(kept.expired());
}

}  // namespace
}  // namespace velmora::ssh
