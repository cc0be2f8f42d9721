// sftp_upload and sftp_download through the built program (loopback host) against a real
// sshd: the summaries, the progress channel, the log records and a cancel that came first.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "sshd_login.h"
#include "velmora_process.h"

namespace {

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the built program against a real sshd on the same machine, so what the SFTP calls did
// remotely can be checked directly on the disk. Each test starts the server, a client key and the
// program, opens the message channels and calls ssh_connect, whose answer is the connection id
// that the later file calls carry. A transfer call also names a transfer number and a progress
// channel; its answer, the files left behind and, in the first test, the progress messages and log
// records are then compared.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Parsing without exceptions turns a broken line into a discarded value, which is no object and is
// passed over. A record without "cat" is dropped too, since the missing key reads as null.
// Successful listings are left out so that browsing does not change the count of transfer records.
std::vector<json> sftp_records(const fs::path& data_dir) {
    std::vector<json> out;
    std::ifstream in(data_dir / "logs" / "current.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto r = json::parse(line, nullptr, false);
        if (r.is_object() && r["cat"] == "sftp" && r["ev"] != "list_ok") out.push_back(r);
    }
    return out;
}

TEST(TransfersServed, UploadAndDownloadAnswerSummariesReportProgressAndLogOnce) {
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const auto key = sshd->make_client_key("id_xfer", "");
    const auto ssh_dir = client_ssh_dir(*sshd);
    VelmoraProcess::Options options;
    options.env = {{"VELMORA_SSH_DIR", ssh_dir.string()}};
    auto app = VelmoraProcess::start(std::move(options));
    ASSERT_TRUE(app) << VelmoraProcess::last_error();
    auto channels = app->open_channels("page1");
    ASSERT_TRUE(channels);
    json host = fixture_host(*sshd, key);
    auto connected = app->call("ssh_connect",
                               {{"host", host},
                                {"remember", false},
                                {"cols", 80},
                                {"rows", 24},
                                {"tabKey", 1},
                                {"onData", "__channel__:100"},
                                {"trust", sshd->host_fingerprint()}},
                               "page1");
    ASSERT_TRUE(connected.ok) << connected.value;
    const auto id = connected.value.get<std::uint32_t>();

    ScratchDir scratch{"velmora-xfer-served"};
    // The remote folder lies inside this one, so the account that sshd logs in needs search
    // permission here to reach it.
    fs::permissions(scratch.path(), fs::perms(0755));
    const auto remote = fs::canonical(scratch.path()) / "remote";
    fs::create_directory(remote);
    give_to_key_user(remote);
    const auto local = scratch.path() / "local";
    fs::create_directories(local / "sub");
    std::ofstream(local / "a.txt") << std::string(100'000, 'a');
    std::ofstream(local / "sub" / "b.txt") << "b";
    fs::create_symlink("a.txt", local / "link");

    auto up = app->call("sftp_upload",
                        {{"id", id},
                         {"transfer", 1},
                         {"local", local.string()},
                         {"remote", (remote / "up").string()},
                         {"onProgress", "__channel__:1"}},
                        "page1");
    ASSERT_TRUE(up.ok) << up.value;
    // Comparing the whole dump also fails on an extra or renamed field, not just on wrong numbers.
    EXPECT_EQ(up.value.dump(), R"({"files":2,"skipped":1})");
    EXPECT_EQ(slurp(remote / "up" / "a.txt"), std::string(100'000, 'a'));
    std::vector<int> percentages;
    while (auto m = channels->next(2s)) {
        // The terminal output of the connection was given channel 100, so messages of other
        // channels are read and dropped here.
        if (m->channel == 1) percentages.push_back(m->message.get<int>());
    }
    // Has to stop the test when nothing arrived, because back() on an empty vector is undefined.
    ASSERT_FALSE(percentages.empty());
    EXPECT_EQ(percentages.back(), 100);

    auto down = app->call("sftp_download",
                          {{"id", id},
                           {"transfer", 2},
                           {"remote", (remote / "up" / "a.txt").string()},
                           {"local", (scratch.path() / "a.copy").string()},
                           {"onProgress", "__channel__:2"}},
                          "page1");
    ASSERT_TRUE(down.ok) << down.value;
    EXPECT_EQ(down.value.dump(), R"({"files":1,"skipped":0})");
    EXPECT_EQ(slurp(scratch.path() / "a.copy"), std::string(100'000, 'a'));

    // A cancel that came before its transfer: the upload ends at its first check.
    auto cancelled = app->call("transfer_cancel", {{"transfer", 3}}, "page1");
    // The number 3 is all that ties this call to the upload below; no transfer of that number has
    // been started yet, and the call still succeeds.
    ASSERT_TRUE(cancelled.ok);
    auto early = app->call("sftp_upload",
                           {{"id", id},
                            {"transfer", 3},
                            {"local", local.string()},
                            {"remote", (remote / "early").string()},
                            {"onProgress", "__channel__:3"}},
                           "page1");
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.value, "Abgebrochen.");
    // Not even the target folder may have been made.
    EXPECT_FALSE(fs::exists(remote / "early"));

    const auto records = sftp_records(app->data_dir());
    // One record for each of the three transfers, in call order; the cancel call adds none of its
    // own to this category. It must stop the test on a mismatch, as the lines below index up to 2.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["ev"], "upload_ok");
    EXPECT_EQ(records[0]["conn"], id);
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. "ms" varies
    // from run to run, so only its presence is checked.
    for (auto& [k, v] : records[0]["data"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"files", "ms", "skipped", "transfer"}));
    EXPECT_EQ(records[0]["data"]["files"], 2);
    EXPECT_EQ(records[0]["data"]["skipped"], 1);
    EXPECT_EQ(records[1]["ev"], "download_ok");
    EXPECT_EQ(records[1]["data"]["transfer"], 2);
    EXPECT_EQ(records[2]["ev"], "upload_err");
    EXPECT_EQ(records[2]["data"]["err"], "Abgebrochen.");
    EXPECT_EQ(records[2]["data"]["transfer"], 3);
}

// A FIFO on the server is refused before it is opened, for a download and for remote
// editing alike: opening it would hold the server's SFTP process, and every later request
// of the connection behind it, until the request timed out.
TEST(TransfersServed, ARemoteFifoFailsDownloadAndEditAtOnceAndTheFileManagerGoesOn) {
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const auto key = sshd->make_client_key("id_fifo", "");
    ScratchDir scratch{"velmora-xfer-fifo"};
    fs::permissions(scratch.path(), fs::perms(0755));
    // The refusal text is compared with this path character by character, so links in it are
    // resolved first.
    const auto root = fs::canonical(scratch.path());
    const auto run = root / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    VelmoraProcess::Options options;
    options.env = {{"VELMORA_SSH_DIR", client_ssh_dir(*sshd).string()}, {"XDG_RUNTIME_DIR", run.string()}};
    // With WAYLAND_DISPLAY unset, Wayland clients fall back to a default socket in
    // XDG_RUNTIME_DIR, and that is the fresh, empty folder above.
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto app = VelmoraProcess::start(std::move(options));
    ASSERT_TRUE(app) << VelmoraProcess::last_error();
    auto channels = app->open_channels("page1");
    ASSERT_TRUE(channels);
    auto connected = app->call("ssh_connect",
                               {{"host", fixture_host(*sshd, key)},
                                {"remember", false},
                                {"cols", 80},
                                {"rows", 24},
                                {"tabKey", 1},
                                {"onData", "__channel__:100"},
                                {"trust", sshd->host_fingerprint()}},
                               "page1");
    ASSERT_TRUE(connected.ok) << connected.value;
    const auto id = connected.value.get<std::uint32_t>();
    const auto remote = root / "remote";
    fs::create_directory(remote);
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would not
    // return.
    ASSERT_EQ(::mkfifo((remote / "pipe").c_str(), 0644), 0);
    give_to_key_user(remote);
    const std::string refused = (remote / "pipe").string() + " ist keine gewöhnliche Datei.";

    auto down = app->call("sftp_download",
                          {{"id", id},
                           {"transfer", 1},
                           {"remote", (remote / "pipe").string()},
                           {"local", (root / "pipe.copy").string()},
                           {"onProgress", "__channel__:1"}},
                          "page1");
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.value, refused);
    // symlink_status does not follow links, so even a dangling link left under the local name
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "pipe.copy")));
    auto edit = app->call("edit_open",
                          {{"id", id},
                           {"tabKey", 1},
                           {"remote", (remote / "pipe").string()},
                           {"transfer", 2},
                           {"onProgress", "__channel__:2"},
                           {"onEvent", "__channel__:3"}},
                          "page1");
    EXPECT_FALSE(edit.ok);
    EXPECT_EQ(edit.value, refused);
    // The browsing session still answers.
    auto listing = app->call("sftp_list", {{"id", id}, {"path", remote.string()}}, "page1");
    ASSERT_TRUE(listing.ok) << listing.value;
    // The one entry is the pipe itself: it is refused for copying but still listed, and neither
    // failed call left another file beside it.
    EXPECT_EQ(listing.value["entries"].size(), 1u);
}

}  // namespace
