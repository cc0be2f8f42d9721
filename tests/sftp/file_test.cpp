// Open remote files against Debian's real sftp-server over pipes: the pipelined writer,
// the sequential reader with its growing pipeline, views that survive the next read, and
// the failures of both.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <velmora/base/fd.h>
#include <velmora/sftp/file.h>

#include "scratch_dir.h"
#include "sftp_test_util.h"

namespace velmora::sftp::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

std::vector<std::uint8_t> read_local(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_local(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class RemoteFiles : public ::testing::Test {
protected:
    void SetUp() override {
        session = start_on(rt, child);
        ASSERT_TRUE(run(rt, session->open()));
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    Runtime rt{2, 1};
    velmora::testing::ScratchDir dir{"velmora-sftp-file"};
    PipeChild child{{kSftpServer}};
    SftpSessionPtr session;
};

// Writes `bytes` in chunks of `chunk` and shuts the file down.
asio::awaitable<Result<void>> write_file(SftpSessionPtr s, std::string path, std::vector<std::uint8_t> bytes,
                                         std::size_t chunk) {
    auto opening = RemoteFile::open(s, path, kOpenWrite | kOpenCreate | kOpenTruncate);
    auto file = co_await std::move(opening);
    if (!file) co_return std::unexpected(file.error());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        auto part = std::span<const std::uint8_t>(bytes).subspan(at, std::min(chunk, bytes.size() - at));
        auto writing = file->write(part);
        auto written = co_await std::move(writing);
        if (!written) co_return written;
    }
    auto closing = file->shutdown();
    co_return co_await std::move(closing);
}

struct ReadOutcome {
    std::vector<std::uint8_t> bytes;
    std::uint64_t reads_after_first = 0;
    std::optional<SftpError> error;
    bool views_held = true;  // each view still held its bytes after the following read
};

asio::awaitable<ReadOutcome> read_file(SftpSessionPtr s, std::string path, std::size_t max) {
    ReadOutcome out;
    auto opening = RemoteFile::open(s, path, kOpenRead);
    auto file = co_await std::move(opening);
    if (!file) {
        out.error = file.error();
        co_return out;
    }
    std::span<const std::uint8_t> previous;
    std::vector<std::uint8_t> previous_copy;
    for (bool first = true;; first = false) {
        auto reading = file->read(max);
        auto chunk = co_await std::move(reading);
        if (!chunk) {
            out.error = chunk.error();
            co_return out;
        }
        if (first) out.reads_after_first = file->reads_sent();
        if (!previous.empty() && !std::equal(previous.begin(), previous.end(), previous_copy.begin()))
            out.views_held = false;
        if (chunk->empty()) break;
        EXPECT_LE(chunk->size(), max);
        out.bytes.insert(out.bytes.end(), chunk->begin(), chunk->end());
        previous = *chunk;
        previous_copy.assign(chunk->begin(), chunk->end());
    }
    auto closing = file->close();
    auto closed = co_await std::move(closing);
    EXPECT_TRUE(closed);
    co_return out;
}

TEST_F(RemoteFiles, WrittenAndReadBackByteForByteInAnyChunkSize) {
    struct Case {
        std::size_t size;
        std::size_t chunk;
    };
    // Empty, below one WRITE, across WRITE sizes, past 16 WRITEs in flight, past one READ
    // (a short second answer), many READs.
    const Case cases[] = {{0, 32768},       {10, 32768},      {32739, 32768},     {32740, 7},
                          {100'000, 32768}, {300'000, 32768}, {5'000'000, 32768}, {1'000'001, 65536}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto bytes = random_bytes(c.size, seed++);
        const auto name = "f" + std::to_string(c.size);
        auto written = run(rt, write_file(session, path(name), bytes, c.chunk));
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_EQ(read_local(dir.path() / name), bytes);
        auto back = run(rt, read_file(session, path(name), 32768));
        ASSERT_FALSE(back.error) << back.error->text;
        EXPECT_EQ(back.bytes, bytes);
        EXPECT_TRUE(back.views_held);
    }
}

TEST_F(RemoteFiles, TheReaderAsksOnceThenFillsSixteenReads) {
    const auto bytes = random_bytes(8 * 1024 * 1024, 7);
    write_local(dir.path() / "big", bytes);
    auto back = run(rt, read_file(session, path("big"), 32768));
    ASSERT_FALSE(back.error);
    EXPECT_EQ(back.bytes, bytes);
    // One READ until the first answer, then the pipeline is filled to 16.
    EXPECT_EQ(back.reads_after_first, kMaxInFlight);
}

TEST_F(RemoteFiles, FailuresAreTheClientsErrors) {
    write_local(dir.path() / "ro", random_bytes(10, 1));
    // A file opened for reading refuses WRITEs: the shutdown reports it.
    auto refused = run(rt, [](SftpSessionPtr s, std::string p) -> asio::awaitable<Result<void>> {
        auto opening = RemoteFile::open(s, p, kOpenRead);
        auto file = co_await std::move(opening);
        if (!file) co_return std::unexpected(file.error());
        std::vector<std::uint8_t> bytes(100, 1);
        auto writing = file->write(bytes);
        auto written = co_await std::move(writing);
        if (!written) co_return written;
        auto closing = file->shutdown();
        co_return co_await std::move(closing);
    }(session, path("ro")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SftpError::Kind::status);
    // The server names the refusal either way.
    EXPECT_TRUE(refused.error().code == kPermissionDenied || refused.error().code == kNoSuchFile)
        << refused.error().describe();

    auto missing = run(rt, RemoteFile::open(session, path("nothing"), kOpenRead));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kNoSuchFile);

    // A killed server: the reader's failure is the client's own, the session's end.
    write_local(dir.path() / "big", random_bytes(20'000'000, 3));
    auto killed = run(rt,
                      [](SftpSessionPtr s, std::string p, PipeChild* c) -> asio::awaitable<std::optional<SftpError>> {
                          auto opening = RemoteFile::open(s, p, kOpenRead);
                          auto file = co_await std::move(opening);
                          if (!file) co_return file.error();
                          auto first = file->read(32768);
                          auto got = co_await std::move(first);
                          if (!got) co_return got.error();
                          c->kill();
                          for (;;) {
                              auto reading = file->read(32768);
                              auto chunk = co_await std::move(reading);
                              if (!chunk) co_return chunk.error();
                              if (chunk->empty()) co_return std::nullopt;
                          }
                      }(session, path("big"), &child));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->kind, SftpError::Kind::other);
    // In flight when the stream ended, or sent after that.
    EXPECT_TRUE(killed->text == kSenderDropped || killed->text == kSessionClosed) << killed->text;
}

// The server's side of a socket pair, played by the test: one packet at a time, each read
// bounded by a receive time-out so a missing packet fails the test instead of hanging it.
class ScriptedEnd {
public:
    explicit ScriptedEnd(int fd) : fd_(fd) {
        timeval limit{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The next packet's type and body (after the type byte); type 0 when none came.
    std::pair<std::uint8_t, std::vector<std::uint8_t>> next() {
        std::uint8_t head[4];
        if (!read_exact(head, 4)) return {0, {}};
        const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        std::vector<std::uint8_t> body(len);
        if (len == 0 || !read_exact(body.data(), len)) return {0, {}};
        const std::uint8_t type = body[0];
        body.erase(body.begin());
        return {type, std::move(body)};
    }
    void send(const std::string& packet) {
        ASSERT_EQ(::write(fd_.get(), packet.data(), packet.size()), ssize_t(packet.size()));
    }

private:
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const auto got = ::read(fd_.get(), p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    Fd fd_;
};

// An OPEN given up on a cancel is forgotten; when its HANDLE comes after all, the handle is
// closed at once (CLOSE sent, not awaited) instead of staying open on the server until the
// session ends. A late STATUS needs nothing: the next packet is the client's next request.
TEST(GivenUpOpens, AHandleThatComesLateIsClosedAndAStatusIsDropped) {
    struct Case {
        const char* what;
        bool handle;
    } cases[] = {{"late handle", true}, {"late status", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt{2, 1};
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ScriptedEnd server(pair[1]);
        auto session = SftpSession::start(rt.io().get_executor(),
                                          make_fd_stream(rt.io().get_executor(), pair[0], pair[0]));
        auto opening = std::async(std::launch::async, [&] { return run(rt, session->open()); });
        ASSERT_EQ(server.next().first, kInit);
        PacketBuilder version(kVersion);
        version.u32(3);
        server.send(std::move(version).finish());
        ASSERT_TRUE(opening.get());

        // Cancelled before the answer: the OPEN goes out and is given up at once.
        CancelFlag cancel = std::make_shared<std::atomic<bool>>(true);
        auto opened = run(rt, RemoteFile::open(session, "/srv/late", kOpenRead, Attrs{}, cancel));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, SftpError::Kind::cancelled);
        auto [type, body] = server.next();
        ASSERT_EQ(type, kOpen);
        WireReader open(body);
        const auto id = open.u32().value_or(0);
        EXPECT_EQ(open.bytes(), "/srv/late");

        PacketBuilder late(c.handle ? kHandle : kStatus);
        if (c.handle) late.u32(id).string("h-late");
        else late.u32(id).u32(kNoSuchFile).string("gone").string("");
        server.send(std::move(late).finish());
        // A request after the late answer. The client may read the late answer before or
        // after it sends that request, so the CLOSE for a late handle may come on either side.
        auto stating = std::async(std::launch::async, [&] { return run(rt, session->stat("/after")); });
        std::uint32_t stat_id = 0;
        bool stat_seen = false, closed = false;
        for (int packets = c.handle ? 2 : 1; packets > 0; --packets) {
            auto [next_type, next_body] = server.next();
            WireReader next(next_body);
            const auto next_id = next.u32().value_or(0);
            if (next_type == kClose && c.handle && !closed) {
                EXPECT_EQ(next.bytes(), "h-late");
                EXPECT_TRUE(next.ok());
                closed = true;
            } else {
                ASSERT_EQ(next_type, kStat);
                ASSERT_FALSE(stat_seen);
                stat_seen = true;
                stat_id = next_id;
            }
        }
        EXPECT_EQ(closed, c.handle);
        ASSERT_TRUE(stat_seen);
        PacketBuilder answer(kStatus);
        answer.u32(stat_id).u32(kNoSuchFile).string("no").string("");
        server.send(std::move(answer).finish());
        auto stated = stating.get();
        ASSERT_FALSE(stated);
        EXPECT_EQ(stated.error().code, kNoSuchFile);
        session->shutdown();
    }
}

}  // namespace
}  // namespace velmora::sftp::testing
