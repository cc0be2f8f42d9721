// The SFTP client over pipes: against Debian's real sftp-server, and against the scripted
// peer for answers a real server does not give.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <functional>
#include <set>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <velmora/sftp/file.h>
#include <velmora/sftp/session.h>

#include "scratch_dir.h"
#include "sftp_test_util.h"

namespace velmora::sftp::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RealServer : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    velmora::testing::ScratchDir dir{"velmora-sftp-client"};
};

TEST_F(RealServer, OpensRecordsExtensionsAndFollowsTheLimitsAnswer) {
    PipeChild child({kSftpServer});
    auto s = start_on(rt, child);
    ASSERT_TRUE(run(rt, s->open())) << "open";
    const auto& e = s->extensions();
    EXPECT_TRUE(e.hardlink);
    EXPECT_TRUE(e.fsync);
    EXPECT_TRUE(e.statvfs);
    EXPECT_TRUE(e.expand_path);
    ASSERT_TRUE(e.limits.has_value());
    // OpenSSH's sftp-server: 256 KiB packets, 255 KiB reads and writes.
    EXPECT_EQ(e.limits->max_packet, 262'144u);
    EXPECT_EQ(e.limits->max_read, 261'120u);
    EXPECT_EQ(e.limits->max_write, 261'120u);
    EXPECT_EQ(s->packet_cap(), 262'144u);
    EXPECT_EQ(s->write_size(4), 32'768u - 25 - 4);
    EXPECT_EQ(s->first_read_size(), 261'120u);
}

TEST_F(RealServer, ListsStatsRenamesAndRemovesWithStatusTexts) {
    fs::create_directory(dir.path() / "sub");
    std::ofstream(dir.path() / "a.txt") << "hello";
    fs::create_symlink("a.txt", dir.path() / "link");
    PipeChild child({kSftpServer});
    auto s = start_on(rt, child);
    ASSERT_TRUE(run(rt, s->open()));
    const std::string base = dir.path().string();

    auto real = run(rt, s->realpath(base + "/sub/.."));
    ASSERT_TRUE(real);
    EXPECT_EQ(*real, fs::canonical(dir.path()).string());

    auto entries = run(rt, s->read_dir(base));
    ASSERT_TRUE(entries);
    std::set<std::string> names;
    for (auto& n : *entries) names.insert(n.name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "link", "sub"}));

    auto link = run(rt, s->readlink(base + "/link"));
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, "a.txt");
    auto lst = run(rt, s->lstat(base + "/link"));
    ASSERT_TRUE(lst && lst->permissions);
    EXPECT_TRUE(is_link_mode(*lst->permissions));
    auto st = run(rt, s->stat(base + "/link"));
    ASSERT_TRUE(st && st->size);
    EXPECT_EQ(*st->size, 5u);

    EXPECT_TRUE(run(rt, s->rename(base + "/a.txt", base + "/b.txt")));
    EXPECT_TRUE(fs::exists(dir.path() / "b.txt"));
    EXPECT_TRUE(run(rt, s->mkdir(base + "/new", {})));
    Attrs mode;
    mode.permissions = 0700;
    EXPECT_TRUE(run(rt, s->setstat(base + "/new", mode)));
    EXPECT_EQ(fs::status(dir.path() / "new").permissions(), fs::perms::owner_all);
    EXPECT_TRUE(run(rt, s->rmdir(base + "/new")));
    EXPECT_TRUE(run(rt, s->remove(base + "/b.txt")));

    auto missing = run(rt, s->stat(base + "/nothing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SftpError::Kind::status);
    EXPECT_EQ(missing.error().code, kNoSuchFile);
    auto file_as_dir = run(rt, s->read_dir(base + "/link"));  // a dangling link now
    EXPECT_FALSE(file_as_dir);

    auto vfs = run(rt, s->statvfs(base));
    ASSERT_TRUE(vfs);
    struct statvfs local {};
    ASSERT_EQ(::statvfs(base.c_str(), &local), 0);
    EXPECT_EQ(vfs->blocks, local.f_blocks);
    EXPECT_EQ(vfs->frsize, local.f_frsize);
}

TEST_F(RealServer, ManyRequestsInFlightAreMatchedById) {
    for (int i = 0; i < 40; ++i) fs::create_directory(dir.path() / ("d" + std::to_string(i)));
    PipeChild child({kSftpServer});
    auto s = start_on(rt, child);
    ASSERT_TRUE(run(rt, s->open()));
    std::vector<std::future<Result<std::string>>> answers;
    for (int i = 0; i < 40; ++i) {
        auto path = (dir.path() / ("d" + std::to_string(i)) / "..").string();
        answers.push_back(asio::co_spawn(rt.io(), s->realpath(path + "/d" + std::to_string(i)), asio::use_future));
    }
    for (int i = 0; i < 40; ++i) {
        auto r = answers[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(r);
        EXPECT_EQ(fs::path(*r).filename(), "d" + std::to_string(i));
    }
}

TEST_F(RealServer, AKilledServerFailsWaitingAndLaterRequests) {
    PipeChild child({kSftpServer});
    auto s = start_on(rt, child);
    ASSERT_TRUE(run(rt, s->open()));
    child.kill();
    auto r = run(rt, s->realpath("."));
    ASSERT_FALSE(r);
    // Whether the end of the stream was seen before or after the request was handed over.
    EXPECT_TRUE(r.error().describe() == "sender dropped" || r.error().describe() == "session closed")
        << r.error().describe();
    auto later = run(rt, s->realpath("."));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().describe(), "session closed");
}

struct LimitsCase {
    std::string mode;
    std::uint32_t cap;
    std::uint64_t write_size;  // for a handle of 4 bytes
    std::uint64_t first_read;
};

TEST(ScriptedPeer, LimitsAnswersSetThePacketCapAndSizes) {
    const LimitsCase cases[] = {
        {"limits:1048576:0:0:0", 262'144, 32'768 - 29, 262'144 - 13},
        {"limits:65536:0:0:0", 65'536, 32'768 - 29, 65'536 - 13},
        {"limits:0:0:0:0", 262'144, 32'768 - 29, 262'144 - 13},
        {"limits:0:1000:500:0", 262'144, 500, 1000},
        {"limits:40:0:0:0", 40, 40 - 29, 27},
        {"limits:20:0:0:0", 20, 0, 7},
    };
    Runtime rt(2, 1);
    for (const auto& c : cases) {
        PipeChild child({peer_program(), c.mode});
        auto s = start_on(rt, child);
        ASSERT_TRUE(run(rt, s->open())) << c.mode;
        EXPECT_EQ(s->packet_cap(), c.cap) << c.mode;
        EXPECT_EQ(s->write_size(4), c.write_size) << c.mode;
        EXPECT_EQ(s->first_read_size(), c.first_read) << c.mode;
        // statvfs with data "1" and fsync with "2" are not the extensions we know.
        EXPECT_FALSE(s->extensions().statvfs) << c.mode;
        EXPECT_FALSE(s->extensions().fsync) << c.mode;
        EXPECT_TRUE(s->extensions().hardlink) << c.mode;
        ASSERT_TRUE(s->extensions().limits) << c.mode;
    }
}

TEST(ScriptedPeer, AStatusAnswerToTheLimitsRequestFailsTheOpening) {
    Runtime rt(2, 1);
    PipeChild child({peer_program(), "limits-error"});
    auto s = start_on(rt, child);
    auto r = run(rt, s->open());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SftpError::Kind::status);
    EXPECT_EQ(r.error().code, kFailure);
    EXPECT_EQ(r.error().text, "limits refused");
}

TEST(ScriptedPeer, AnythingButVersionFirstIsAnUnexpectedPacket) {
    Runtime rt(2, 1);
    PipeChild child({peer_program(), "wrong-first"});
    auto s = start_on(rt, child);
    auto r = run(rt, s->open());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "Unexpected packet");
}

TEST(ScriptedPeer, ASilentServerTimesOutWithinTheSetting) {
    Runtime rt(2, 1);
    PipeChild child({peer_program(), "silent"});
    auto s = start_on(rt, child, ClientSettings{300ms, 300ms});
    auto start = std::chrono::steady_clock::now();
    auto r = run(rt, s->open());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SftpError::Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // a guard, not a measurement
}

// A request left unanswered for its time-out ends the session: the server is stuck, and
// whoever holds the session opens a new one instead of waiting out a time-out per request.
TEST(ScriptedPeer, AnUnansweredRequestTimesOutAndEndsTheSession) {
    Runtime rt(2, 1);
    PipeChild child({peer_program(), "slow-stat"});
    auto s = start_on(rt, child, ClientSettings{5s, 300ms});
    ASSERT_TRUE(run(rt, s->open()));
    EXPECT_TRUE(s->usable());
    auto st = run(rt, s->stat("/x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().describe(), "Timeout");
    EXPECT_FALSE(s->usable());
    auto real = run(rt, s->realpath("x"));
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().describe(), "session closed");
}

// Whatever breaks the protocol fails its request with its own error and ends the session:
// nothing the server sends after it can be trusted. The request after it fails too (in
// flight when the session ended, or refused after), and the session says it is no longer
// usable. The request time-out is long, so an ending by time-out would show as "Timeout".
TEST(ScriptedPeer, AnswersThatBreakTheProtocolEndTheSession) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<Result<void>>(SftpSessionPtr)> call;
        const char* error;  // of the call itself; empty: the call succeeds
    };
    auto realpath = [](std::string path) {
        return [path](SftpSessionPtr s) -> asio::awaitable<Result<void>> {
            auto r = co_await s->realpath(path);
            if (!r) co_return std::unexpected(r.error());
            co_return Result<void>{};
        };
    };
    const Case cases[] = {
        {"unreadable answer", realpath("/bad"), "malformed packet"},
        {"length field above the limit", realpath("/huge"), "answer exceeds client limit"},
        {"answer under an id never asked", realpath("/unknown-id"), "malformed packet"},
        // The first answer is taken; the second names a request answered already.
        {"answer given twice", realpath("/twice"), ""},
        {"DATA longer than the READ asked",
         [](SftpSessionPtr s) -> asio::awaitable<Result<void>> {
             auto opening = RemoteFile::open(s, "/file", kOpenRead);
             auto f = co_await std::move(opening);
             if (!f) co_return std::unexpected(f.error());
             auto data = co_await f->read(1 << 20);
             if (!data) co_return std::unexpected(data.error());
             co_return Result<void>{};
         },
         "answer exceeds client limit"},
    };
    Runtime rt(2, 1);
    for (const auto& c : cases) {
        PipeChild child({peer_program(), "garbage"});
        auto s = start_on(rt, child, ClientSettings{5s, 60s});
        ASSERT_TRUE(run(rt, s->open())) << c.name;
        auto r = run(rt, c.call(s));
        if (*c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().describe(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name;
        }
        auto after = run(rt, s->realpath("x"));
        ASSERT_FALSE(after) << c.name;
        EXPECT_NE(after.error().kind, SftpError::Kind::timeout) << c.name;
        EXPECT_FALSE(s->usable()) << c.name;
        auto later = run(rt, s->realpath("x"));
        ASSERT_FALSE(later) << c.name;
        EXPECT_EQ(later.error().describe(), "session closed") << c.name;
    }
}

// The answer to a request given up (a cancel) is expected: it is dropped and the session
// goes on.
TEST(ScriptedPeer, TheAnswerToAGivenUpRequestIsDropped) {
    Runtime rt(2, 1);
    PipeChild child({peer_program(), "garbage"});
    auto s = start_on(rt, child, ClientSettings{5s, 60s});
    ASSERT_TRUE(run(rt, s->open()));
    auto flag = make_cancel_flag();
    flag->store(true);
    for (int i = 0; i < 3; ++i) {
        auto st = run(rt, s->stat("/x", flag));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind, SftpError::Kind::cancelled);
    }
    auto real = run(rt, s->realpath("x"));  // answered after the three given up
    ASSERT_TRUE(real) << real.error().describe();
    EXPECT_EQ(*real, "/peer/x");
    EXPECT_TRUE(s->usable());
}

}  // namespace
}  // namespace velmora::sftp::testing
