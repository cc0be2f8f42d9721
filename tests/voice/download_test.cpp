// The model download against a loopback repository: fresh, resumed, a server that ignores
// "Range", error status, unreachable, short, cut, too long, wrong content, cancel, stall
// and a full disk. The time limits are shortened for the tests; nothing waits a minute.
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "answering_peer.h"
#include "model_server.h"
#include "redirect_peer.h"
#include "scoped_env.h"
#include "scratch_dir.h"
#include "silent_peer.h"
#include "velmora/voice/download.h"

namespace velmora::voice {
namespace {

namespace fs = std::filesystem;
using test::ModelServer;
using testing::read_file;
using testing::ScratchDir;

// Expected for too many bytes and for a wrong checksum alike. In both cases the partial file is
// useless for resuming and must be gone.
constexpr const char* kOtherFile = "Der Server hat eine andere Datei geschickt als erwartet.";
// Expected when the transfer breaks off before the declared length, by a cut or by a stall.
constexpr const char* kLost = "Die Verbindung ist abgerissen. Der Download lässt sich fortsetzen.";
// Expected when the transfer itself ends properly but the file is still shorter than the ModelSpec
// says.
constexpr const char* kIncomplete = "Der Download ist unvollständig. Er lässt sich fortsetzen.";
constexpr const char* kDiskFull = "Der Datenträger ist voll. Schaffe Platz und setze den Download fort.";

// A linear congruential generator; the unsigned multiplication wraps, which is well defined. The
// same seed gives the same bytes in every run, and bytes that vary reveal a resume at the wrong
// offset, which a constant fill would hide. The output is taken from bit 16 upwards because the
// low bits of such a generator repeat after short periods.
std::string pseudo_random(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// Uses the same hash function as the download, so it proves nothing about the hash itself;
// Sha256OfAFile at the end checks that against a known value. The temporary stream closes at the
// end of its statement, so the bytes are on file before they are hashed.
std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
    const auto path = scratch / "digest-input";
    std::ofstream(path, std::ios::binary) << bytes;
    return *sha256_file_hex(path);
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Download : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, so content must stay declared
    // before server, which copies it. The ModelSpec matches content exactly in size and digest;
    // tests create a mismatch by changing what the server sends or what lies on disk.
    Download() : content(pseudo_random(300000, 7)), server(content) {
        digest = sha256_of(content, dir.path());
        spec = ModelSpec{"base", "Klein", "", "test-model.bin", digest, content.size()};
        limits.connect = std::chrono::milliseconds(2000);
        // Two tests depend on this value: one body stalls until the limit ends it, another pauses
        // for 250 ms and must survive.
        limits.stall = std::chrono::milliseconds(500);
    }
    // Passes the fixture's own cancel flag, so a test can stop the download from another thread by
    // setting it.
    ErrorOr<DownloadOutcome> run(const std::string& base) {
        return download_model(models(), spec, cancel, base, limits);
    }
    ErrorOr<DownloadOutcome> run() { return run(server.base_url()); }
    fs::path models() const { return dir.path() / "models"; }
    fs::path part() const { return partial_file(models(), spec); }
    fs::path model() const { return model_file(models(), spec); }

    ScratchDir dir{"velmora-voice-dl"};
    std::string content;
    ModelServer server;
    std::string digest;
    ModelSpec spec{};
    DownloadLimits limits;
    CancelFlag cancel = make_cancel_flag();
};

TEST_F(Download, FreshDownloadIsVerifiedAndRenamed) {
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    // The value inside a successful result is true for a finished download and false for a
    // cancelled one.
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_file(model()), content);
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_EQ(server.ranges().size(), 1u);
    EXPECT_EQ(server.ranges()[0], "");
    // A compressed body would break the byte counts that the size check and the resume offset rest
    // on.
    EXPECT_EQ(server.accept_encodings()[0], "identity");
    EXPECT_EQ(server.request_lines()[0], "GET /models/test-model.bin HTTP/1.1");
}

TEST_F(Download, ResumesFromThePartialFileWith206) {
    // The first 100000 of 300000 bytes are present, so the request asks for "bytes=100000-" and
    // the server sends the other 200000.
    write(part(), content.substr(0, 100000));
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_EQ(server.ranges().at(0), "bytes=100000-");
    EXPECT_EQ(read_file(model()), content);
}

TEST_F(Download, AServerIgnoringRangeStartsTheFileOver) {
    // The server answers 200 with the whole file. Appending it would leave 400000 bytes beginning
    // with 'z', so the partial file has to be emptied first.
    write(part(), std::string(100000, 'z'));  // would be wrong if it were kept
    server.set({.honour_range = false});
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_EQ(server.ranges().at(0), "bytes=100000-");
    EXPECT_EQ(read_file(model()), content);
}

TEST_F(Download, AnOversizedPartialFileIsFetchedAgainWithoutRange) {
    // 300005 bytes where the model has 300000: there is no sensible offset to continue from, hence
    // no "Range" header.
    write(part(), content + "extra");
    auto r = run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(server.ranges().at(0), "");
    EXPECT_EQ(read_file(model()), content);
}

TEST_F(Download, ErrorStatusNamesTheHostAndCode) {
    server.set({.status = 404});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "127.0.0.1 hat mit dem Fehler 404 geantwortet. Versuch es später noch einmal.");
    // The folder itself is missing, so it is not created before the server has given a usable
    // answer.
    EXPECT_FALSE(fs::exists(models()));  // nothing on disk changes
}

TEST_F(Download, UnreachableRepository) {
    // A port that was free a moment ago: nothing listens there.
    std::string closed;
    {
        // The server picks a free port, and leaving the block closes it again, so a connection
        // attempt is refused at once.
        ModelServer gone("");
        closed = gone.base_url();
    }
    write(part(), content.substr(0, 10));
    auto r = run(closed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "127.0.0.1 ist nicht erreichbar. Prüfe deine Internetverbindung.");
    EXPECT_EQ(read_file(part()), content.substr(0, 10));
}

TEST_F(Download, PlainHttpToAnotherHostIsRefusedWithoutARequest) {
    // The .invalid domain is reserved and never resolves, so the test cannot reach a real host.
    auto r = run("http://models.example.invalid/path");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "models.example.invalid ist nicht erreichbar. Prüfe deine Internetverbindung.");
}

// Every redirect target passes the rule of the first address. From a loopback base, a
// redirect to plain http on another address is refused before anything connects there; one
// to loopback is followed.
TEST_F(Download, ARedirectToPlainHttpElsewhereIsRefusedWithoutAConnection) {
    testing::SilentPeer elsewhere(INADDR_LOOPBACK + 1);  // 127.0.0.2
    ASSERT_NE(elsewhere.port(), 0);
    testing::RedirectPeer redirect("http://127.0.0.2:" + std::to_string(elsewhere.port()) + "/m/test-model.bin");
    write(part(), content.substr(0, 10));
    auto r = run(redirect.url("/m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "127.0.0.1 leitet den Download unverschlüsselt nach 127.0.0.2 um. Velmora lädt nur über https.");
    // The message alone would not prove it; the peer's counter shows that no connection was
    // opened.
    EXPECT_EQ(elsewhere.accepted(), 0u);
    EXPECT_EQ(read_file(part()), content.substr(0, 10));
    EXPECT_FALSE(fs::exists(model()));

    testing::RedirectPeer to_loopback(server.base_url() + "/test-model.bin");
    // The ten bytes kept from the refused attempt are a true prefix of content, so this run can
    // continue from them and still pass the checksum.
    auto followed = run(to_loopback.url("/m"));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(read_file(model()), content);
}

// Plain http to the loopback repository goes direct whatever proxy the environment names:
// one on another loopback address sees no request, one on another machine (a documentation
// address) is never used; the request line names only the path, as a direct request does.
TEST_F(Download, PlainHttpToLoopbackNeverGoesThroughAProxy) {
    testing::AnsweringPeer proxy(INADDR_LOOPBACK + 1);  // 127.0.0.2
    ASSERT_NE(proxy.port(), 0);
    for (const std::string& address : {proxy.url(), std::string("http://192.0.2.1:9")}) {
        testing::ScopedEnv env(testing::proxy_env(address, "models.example.org"));
        auto r = run();
        ASSERT_TRUE(r) << address << ": " << r.error().message;
        EXPECT_EQ(read_file(model()), content);
        // Removed so that the read in the second round can only see that round's own download.
        fs::remove(model());
    }
    // One request for each of the two proxy settings, both received by the repository itself.
    EXPECT_EQ(server.request_lines(),
              (std::vector<std::string>{"GET /models/test-model.bin HTTP/1.1", "GET /models/test-model.bin HTTP/1.1"}));
    EXPECT_TRUE(proxy.request_lines().empty());
}

TEST_F(Download, AShortBodyIsIncompleteAndTheNextCallResumes) {
    // The server declares 120000 bytes and sends them all, so the transfer looks complete; only
    // the comparison with the expected 300000 reveals the gap.
    server.set_content(content.substr(0, 120000));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kIncomplete);
    EXPECT_EQ(voice::file_size(part()), 120000u);

    server.set_content(content);
    r = run();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(server.ranges().at(1), "bytes=120000-");
    EXPECT_EQ(read_file(model()), content);
}

TEST_F(Download, ACutConnectionKeepsWhatArrived) {
    // Here the declared length stays 300000 while the connection closes after 131072 bytes, two
    // sends of the default chunk. That makes it a lost connection and not an incomplete file.
    server.set({.cut_after = 131072});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kLost);
    EXPECT_EQ(read_file(part()), content.substr(0, 131072));
    EXPECT_FALSE(fs::exists(model()));
}

TEST_F(Download, MoreBytesThanTheModelHasRemoveThePartialFile) {
    // 370000 bytes against the expected 300000.
    server.set_content(content + pseudo_random(70000, 3));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kOtherFile);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(model()));
}

TEST_F(Download, WrongContentOfTheRightSizeIsRemovedAndAnExistingModelStays) {
    write(model(), "the previous model");
    // Same length, other seed: only the checksum can tell the difference. The old model survives
    // because a new file takes its place only after it has been verified.
    server.set_content(pseudo_random(content.size(), 99));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kOtherFile);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(read_file(model()), "the previous model");
}

TEST_F(Download, ACompletePartialFileNeedsNoRequest) {
    write(part(), content);
    // Nothing answers on this port, so a request would fail as unreachable. Success means that the
    // file on disk was only checked and renamed.
    auto r = run("http://127.0.0.1:1/nothing-listens");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_file(model()), content);
    EXPECT_TRUE(server.ranges().empty());
}

TEST_F(Download, ACompletePartialFileWithWrongContentIsRemoved) {
    write(part(), pseudo_random(content.size(), 5));
    auto r = run("http://127.0.0.1:1/nothing-listens");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kOtherFile);
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, CancelEndsTheDownloadQuicklyAndKeepsThePartialFile) {
    // The whole body would take 74 sends of 4096 bytes with 20 ms after each, about 1.5 seconds.
    // The cancel after 300 ms therefore falls in the middle, with some bytes written and many
    // outstanding.
    server.set({.chunk = 4096, .pause_ms = 20});
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = run();
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_GT(voice::file_size(part()), 0u);
    EXPECT_LT(voice::file_size(part()), content.size());
    EXPECT_FALSE(fs::exists(model()));
}

TEST_F(Download, AStalledBodyEndsAfterTheStallLimit) {
    server.set({.stall_after = 65536});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kLost);
    EXPECT_EQ(read_file(part()), content.substr(0, 65536));
    // The server's worker still waits at its stall point; this lets it go on and finish.
    server.release();
}

TEST_F(Download, APauseShorterThanTheStallLimitIsNoStall) {
    server.set({.stall_after = 65536});
    std::thread releaser([this] {
        // 250 ms is half the stall limit, so the pause ends in time and the same request
        // completes.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        server.release();
    });
    auto r = run();
    releaser.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
}

// A tmpfs far smaller than the model; needs the right to mount (CI runs as root).
TEST_F(Download, AFullDiskHasItsOwnText) {
    const auto mount_point = dir.path() / "small";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Unmounts in a destructor, so a failing ASSERT cannot leave the mount behind, and it runs
    // before the fixture removes the folder. MNT_DETACH detaches the mount even if something still
    // uses it.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    // Called directly because run() would store the model in the fixture's folder, outside the
    // small tmpfs. 300000 bytes cannot fit into 64 KiB; what did fit is kept for resuming.
    auto r = download_model(mount_point / "models", spec, cancel, server.base_url(), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kDiskFull);
    EXPECT_GT(voice::file_size(partial_file(mount_point / "models", spec)), 0u);
}

TEST(DownloadTexts, SaveErrors) {
    // ENOSPC has a text of its own; EACCES shows the general form with the system's reason and
    // number.
    EXPECT_EQ(model_save_error(ENOSPC), kDiskFull);
    EXPECT_EQ(model_save_error(EACCES), "Das Modell ließ sich nicht speichern: Permission denied (os error 13)");
}

TEST(DownloadTexts, Sha256OfAFile) {
    ScratchDir dir;
    std::ofstream(dir.path() / "abc") << "abc";
    EXPECT_EQ(*sha256_file_hex(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The error is the plain errno value, which lets a caller turn it into a text.
    EXPECT_EQ(sha256_file_hex(dir.path() / "missing").error(), ENOENT);
}

}  // namespace
}  // namespace velmora::voice
