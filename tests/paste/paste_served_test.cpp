// paste_file through the built program (loopback host) against a real sshd: the free-name
// series, the ".part" claim (left over or still written), quoting of the answer, and the
// failures in the order the command meets them.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "sshd_fixture.h"
#include "velmora_process.h"

namespace {

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Files made here belong to the account running the test, while the ssh session works as the key
// user, so whatever that session must write to is handed over first. An ASSERT in this helper ends
// only the helper: the calling test goes on with a recorded failure.
void chown_to_login_user(const fs::path& p) {
    auto* pw = ::getpwnam(SshdServer::key_user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

// Each test gets its own server, program, connection and remote folder. The remote folder is a
// local directory that sshd serves, so results can be checked directly on disk.
class PasteServed : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = SshdServer::start();
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        const auto key = sshd->make_client_key("id_paste", "");
        const auto ssh_dir = sshd->dir() / "client-ssh";
        fs::create_directories(ssh_dir);
        VelmoraProcess::Options options;
        // Has to be set before the start, as the program receives its environment at launch.
        options.env = {{"VELMORA_SSH_DIR", ssh_dir.string()}};
        app = VelmoraProcess::start(std::move(options));
        ASSERT_TRUE(app) << VelmoraProcess::last_error();
        // Opened before the first call; the calls below name the same page, so their channel
        // messages arrive on this socket.
        channels = app->open_channels("page1");
        ASSERT_TRUE(channels);
        json host = {{"name", "fixture"},
                     {"address", "127.0.0.1"},
                     {"port", sshd->port()},
                     {"user", SshdServer::key_user()},
                     {"key_path", key.string()}};
        json args = {{"host", host},
                     {"remember", false},
                     {"cols", 80},
                     {"rows", 24},
                     {"tabKey", 1},
                     {"onData", "__channel__:100"},
                     {"trust", sshd->host_fingerprint()}};
        auto connected = app->call("ssh_connect", args, "page1");
        ASSERT_TRUE(connected.ok) << connected.value;
        id = connected.value.get<std::uint32_t>();
        // The login user has to pass through the scratch directory to reach the remote folder.
        fs::permissions(scratch.path(), fs::perms(0755));
        // The answers are compared as text, so symlinks are resolved first. canonical needs an
        // existing path, hence it is applied to the parent and "remote" is appended.
        remote = fs::canonical(scratch.path()) / "remote";
        fs::create_directory(remote);
        chown_to_login_user(remote);
    }

    // A transfer of 0 means "take the next number", counting from 1. Tests that need a particular
    // number pass one well above that series, such as 77.
    CallResult paste(const fs::path& local, const std::string& dir, std::uint32_t transfer = 0) {
        if (transfer == 0) transfer = next_transfer++;
        return app->call("paste_file",
                         {{"id", id},
                          {"transfer", transfer},
                          {"local", local.string()},
                          {"dir", dir},
                          {"onProgress", "__channel__:1"}},
                         "page1");
    }

    fs::path local_file(const std::string& name, const std::string& content) {
        const auto p = scratch.path() / "local" / name;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Members are destroyed in reverse order: the channel socket closes first, then the program
    // goes, then the server, and last the directory they used.
    ScratchDir scratch{"velmora-paste-served"};
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<VelmoraProcess> app;
    std::unique_ptr<ChannelSocket> channels;
    std::uint32_t id = 0;
    std::uint32_t next_transfer = 1;
    fs::path remote;
};

TEST_F(PasteServed, ThreePastesOfOneFileGetThreeNames) {
    std::string content(100'000, '\0');
    // The pattern repeats every 251 bytes, which does not line up with power-of-two blocks, so a
    // swapped or repeated block would change the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 % 251);
    const auto local = local_file("report.pdf", content);
    const auto drop = remote / "drop" / "deeper";  // neither level exists yet
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        // The trailing slash must not show up as a double slash in the answers.
        auto r = paste(local, drop.string() + "/");
        ASSERT_TRUE(r.ok) << r.value;
        answers.push_back(r.value.get<std::string>());
    }
    // The first paste keeps the plain name and numbering starts at 2; there is no "-1".
    EXPECT_EQ(answers, (std::vector<std::string>{(drop / "report.pdf").string(), (drop / "report-2.pdf").string(),
                                                 (drop / "report-3.pdf").string()}));
    for (const auto& a : answers) EXPECT_EQ(read_file(a), content) << a;
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(drop)) ++entries;
    EXPECT_EQ(entries, 3u);  // no ".part" left
    // Progress came on the call's channel, ending at 100.
    std::vector<json> progress;
    // Reads until 200 ms pass without a message. The terminal data of the connection uses channel
    // 100 on the same socket, so only channel 1 is kept. All three pastes report there, which
    // makes the last value the end of the third.
    while (auto m = channels->next(200ms))
        if (m->channel == 1) progress.push_back(m->message);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
}

TEST_F(PasteServed, DotFilesNamesWithoutExtensionAndDoubleExtensions) {
    // The number goes in front of the last dot, so "archive.tar.gz" becomes "archive.tar-2.gz". A
    // leading dot alone starts no extension, so ".bashrc" gets the number at its end.
    struct Case {
        std::string name, second;
    } cases[] = {{".bashrc", ".bashrc-2"}, {"Makefile", "Makefile-2"}, {"archive.tar.gz", "archive.tar-2.gz"}};
    for (const auto& c : cases) {
        const auto local = local_file(c.name, "x");
        auto first = paste(local, remote.string());
        auto second = paste(local, remote.string());
        ASSERT_TRUE(first.ok && second.ok) << first.value << second.value;
        EXPECT_EQ(first.value, (remote / c.name).string());
        EXPECT_EQ(second.value, (remote / c.second).string());
    }
    // A name that needs quoting comes back quoted for the shell.
    auto spaced = paste(local_file("my file.txt", "y"), remote.string());
    ASSERT_TRUE(spaced.ok) << spaced.value;
    // Only the space makes the difference: the plain paths above come back without quotes.
    EXPECT_EQ(spaced.value, "'" + (remote / "my file.txt").string() + "'");
}

TEST_F(PasteServed, ALeftOverPartIsClearedAndOneStillWrittenIsPassedOver) {
    const auto local = local_file("x.png", "new content");
    // Left over: its size stays the same, so it is removed and the name is used.
    const auto stale = remote / "x.png.part";
    // Closed again at once, so the size stays at 3 bytes however often the program looks.
    std::ofstream(stale) << "old";
    chown_to_login_user(stale);
    auto cleared = paste(local, remote.string());
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_EQ(cleared.value, (remote / "x.png").string());
    EXPECT_EQ(read_file(remote / "x.png"), "new content");
    EXPECT_FALSE(fs::exists(stale));

    // Still written: another writer holds it open and it grows, so the next number is used
    // and the other writer's file stays.
    const auto held = remote / "y.png.part";
    std::atomic<bool> stop{false};
    // Opened before the change of owner because the file must exist by then; the open stream keeps
    // working afterwards.
    std::ofstream writer(held, std::ios::binary);
    chown_to_login_user(held);
    std::thread grower([&] {
        while (!stop) {
            // Adds 4 bytes about every 100 ms. Without the flush they would wait in the stream's
            // buffer, the size on disk would stand still and the file would pass for a left-over
            // one.
            writer << "more" << std::flush;
            std::this_thread::sleep_for(100ms);
        }
    });
    auto passed = paste(local_file("y.png", "mine"), remote.string());
    // The thread is stopped and joined before the first ASSERT: a failing one returns from the
    // test, and destroying a thread that is still joinable terminates the process.
    stop = true;
    grower.join();
    ASSERT_TRUE(passed.ok) << passed.value;
    EXPECT_EQ(passed.value, (remote / "y-2.png").string());
    EXPECT_EQ(read_file(remote / "y-2.png"), "mine");
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(remote / "y.png"));
}

TEST_F(PasteServed, FailuresAndTheirTexts) {
    const auto local = local_file("a.txt", "a");
    // A folder, a missing file.
    auto folder = paste(scratch.path() / "local", remote.string());
    EXPECT_EQ(folder.value, "Ordner gehen nur über den Dateimanager.");
    const auto missing = scratch.path() / "local" / "gone.txt";
    EXPECT_EQ(paste(missing, remote.string()).value,
              missing.string() + " nicht lesbar: No such file or directory (os error 2)");
    // An unknown connection.
    auto gone = app->call("paste_file", {{"id", 999},
                                         {"transfer", 50},
                                         {"local", local.string()},
                                         {"dir", remote.string()},
                                         {"onProgress", "__channel__:1"}});
    EXPECT_EQ(gone.value, "Die Verbindung besteht nicht mehr.");
    // A folder the login user may not write to.
    const auto closed = remote / "closed";
    // Deliberately not handed to the login user, who may then enter and read it but create nothing
    // inside.
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms(0755));  // owned by root
    EXPECT_EQ(paste(local, closed.string()).value,
              "In " + closed.string() + " lässt sich keine Datei anlegen: Dafür fehlt dem Benutzer die Berechtigung.");
    // A level of the paste folder that cannot be made.
    EXPECT_EQ(paste(local, (closed / "sub").string()).value,
              "Der Ordner " + (closed / "sub").string() +
                  " lässt sich nicht anlegen: Dafür fehlt dem Benutzer die Berechtigung.");
    // Cancelled before it began: the ".part" is created, closed at the first check, removed.
    ASSERT_TRUE(app->call("transfer_cancel", {{"transfer", 77}}).ok);
    EXPECT_EQ(paste(local, remote.string(), 77).value, "Abgebrochen.");
    EXPECT_FALSE(fs::exists(remote / "a.txt"));
    EXPECT_FALSE(fs::exists(remote / "a.txt.part"));
    // The transfer's entry is gone: the same number pastes normally now.
    auto again = paste(local, remote.string(), 77);
    ASSERT_TRUE(again.ok) << again.value;
    // The plain name, not "a-2.txt", shows that the cancelled attempt left nothing that occupies
    // it.
    EXPECT_EQ(again.value, (remote / "a.txt").string());
}

TEST_F(PasteServed, ThePasteFolderShorthands) {
    const auto local = local_file("h.txt", "h");
    auto* pw = ::getpwnam(SshdServer::key_user().c_str());
    ASSERT_NE(pw, nullptr);
    // The answer holds the resolved path, so a home directory reached through a symlink has to be
    // resolved here too.
    const std::string home = fs::canonical(pw->pw_dir).string();
    auto in_home = paste(local, "   ");
    ASSERT_TRUE(in_home.ok) << in_home.value;
    // Tests only the start of the answer: the home directory is a real one and may already hold an
    // h.txt, in which case the name would be "h-2.txt".
    EXPECT_EQ(in_home.value.get<std::string>().rfind(home + "/h", 0), 0u) << in_home.value;
    fs::remove(in_home.value.get<std::string>());
    // The process id keeps the folder apart from those of other runs, so the exact name "h.txt"
    // can be expected below.
    auto tilde = paste(local, "~/velmora-paste-test-" + std::to_string(::getpid()));
    ASSERT_TRUE(tilde.ok) << tilde.value;
    const fs::path made = tilde.value.get<std::string>();
    EXPECT_EQ(made, fs::path(home) / ("velmora-paste-test-" + std::to_string(::getpid())) / "h.txt");
    // Removes the created folder together with the file, as it lies outside the scratch directory.
    fs::remove_all(made.parent_path());
}

}  // namespace
