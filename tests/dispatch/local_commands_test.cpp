// The bodies the dispatcher owns or wires directly: store, log, feedback, shell-open,
// download target, transfer cancel and edit close.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "velmora/log/event_log.h"
#include "http_peer.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using nlohmann::json;
using test::Harness;

using velmora::testing::read_file;

TEST(StoreCommands, LoadSaveResetThroughTheDispatcher) {
    Harness h;
    auto empty = h.call("store_load");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value["version"], 1);
    EXPECT_EQ(empty.value["hosts"], json::array());
    EXPECT_EQ(empty.value["settings"]["paste_dir"], "~/velmora-paste");
    // Loading without a file answers with defaults but does not write them to disk.
    EXPECT_FALSE(fs::exists(h.root / "data" / "store.json"));

    // Version 0 and language "ru" are there to be recognised after the reload: the default version
    // is 1, so a 0 can only have come from the file.
    json store = {{"version", 0},
                  {"hosts", json::array({{{"name", "n"},
                                          {"address", "a"},
                                          {"port", 2},
                                          {"user", "u"},
                                          {"key_path", ""},
                                          {"tunnels", json::array()}}})},
                  {"settings", {{"language", "ru"}}}};
    auto saved = h.call("store_save", {{"store", store}});
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, nullptr);
    const auto text = read_file(h.root / "data" / "store.json");
    // The host was sent with an empty tunnels array, and saving leaves that key out.
    EXPECT_EQ(text.find("tunnels"), std::string::npos);
    // Fixes the file's layout: two-space indentation, version before hosts, and name first in a
    // host. The json type used here sorts its keys, which would put hosts first, so this order has
    // to come from the saving side.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 0,\n  \"hosts\": [\n    {\n      \"name\": \"n\","));
    auto loaded = h.call("store_load");
    EXPECT_EQ(loaded.value["settings"]["language"], "ru");
    EXPECT_EQ(loaded.value["version"], 0);

    // The temporary stream closes at the end of this statement, so the next load sees the whole
    // text. Version 2 is above the 1 of a fresh store and must be refused.
    std::ofstream(h.root / "data" / "store.json") << "{\"version\":2}";
    auto newer = h.call("store_load");
    EXPECT_FALSE(newer.ok);
    EXPECT_EQ(newer.value, (h.root / "data" / "store.json").string() + " stammt von einer neueren Version.");
    // The reset works on a store that cannot be loaded. It removes the file, after which loading
    // gives defaults again.
    EXPECT_TRUE(h.call("store_reset").ok);
    EXPECT_FALSE(fs::exists(h.root / "data" / "store.json"));
    EXPECT_TRUE(h.call("store_load").ok);
}

TEST(LogCommands, EventAndPreview) {
    Harness h;
    auto a = h.call(
        "log_event",
        {{"cat", "ui"}, {"ev", "view_switch"}, {"tab", 0}, {"conn", nullptr}, {"data", {{"view", "files"}}}});
    ASSERT_TRUE(a.ok);
    auto preview = h.call("log_preview");
    ASSERT_TRUE(preview.ok);
    const std::string text = preview.value.get<std::string>();
    EXPECT_NE(text.find("\"ev\":\"view_switch\""), std::string::npos) << text;
    // Tab 0 is written although it is zero, while the null conn is left out of the record: only a
    // missing value drops the key.
    EXPECT_NE(text.find("\"tab\":0"), std::string::npos);
    EXPECT_EQ(text.find("\"conn\""), std::string::npos);
}

struct TargetCase {
    // A std::string and not a character pointer, so that the case "a\0b" keeps all three of its
    // bytes and the expected message contains them too.
    std::string name;
    bool refused;
};

class DownloadTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(DownloadTarget, Names) {
    Harness h;
    const auto dir = h.root / "downloads";
    // One file and one folder exist beforehand, so the table covers both values of the answer's
    // second element: "file.txt" and "folder" give true, "new.tar.gz" gives false. An existing
    // name is reported, not refused.
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "file.txt") << "x";
    auto a = h.call("download_target", {{"dir", dir.string()}, {"name", GetParam().name}});
    if (GetParam().refused) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "„" + GetParam().name + "“ ist kein gültiger Dateiname.");
    } else {
        ASSERT_TRUE(a.ok) << a.value;
        const auto path = dir / GetParam().name;
        // A success is a pair of the joined path and whether something is there already.
        EXPECT_EQ(a.value, json::array({path.string(), fs::exists(path)}));
    }
}

// Linux's rule: only names it cannot hold as one file name, or that would leave the folder,
// are refused; names Windows refuses (devices, its reserved characters, a trailing dot or
// space) are ordinary names here.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadTarget,
    ::testing::Values(TargetCase{"file.txt", false}, TargetCase{"folder", false}, TargetCase{"new.tar.gz", false},
                      TargetCase{"COM0", false}, TargetCase{"console.log", false}, TargetCase{"CON", false},
                      TargetCase{"con.h", false}, TargetCase{"Lpt9.log", false}, TargetCase{"aux.c", false},
                      TargetCase{"12:00.log", false}, TargetCase{"what?.md", false}, TargetCase{"a|b", false},
                      TargetCase{"name ", false}, TargetCase{"a.", false}, TargetCase{"...", false},
                      TargetCase{"a\\b", false}, TargetCase{"a*b<c>\"d", false}, TargetCase{"a\x01", false},
                      TargetCase{"a\xc2\x85", false}, TargetCase{"grüße", false}, TargetCase{"", true},
                      TargetCase{".", true}, TargetCase{"..", true}, TargetCase{"a/b", true}, TargetCase{"/", true},
                      TargetCase{"../x", true}, TargetCase{std::string("a\0b", 3), true}));

TEST(DownloadTargetLinks, FollowsLinks) {
    Harness h;
    const auto dir = h.root / "downloads";
    fs::create_directories(dir);
    fs::create_symlink(dir / "missing", dir / "dangling");
    auto a = h.call("download_target", {{"dir", dir.string()}, {"name", "dangling"}});
    ASSERT_TRUE(a.ok);
    // The link itself exists but its target does not. The answer is false because the check looks
    // at the target; a check of the link would give true.
    EXPECT_EQ(a.value[1], false);
}

TEST(TransferCommands, CancelBeforeTheTransferStarts) {
    Harness h;
    EXPECT_EQ(h.call("transfer_cancel", {{"transfer", 7}}).value, nullptr);
    // The cancel came before any transfer 7, yet its flag is kept under that number, so a transfer
    // starting later under it finds the flag set. Number 8 was not cancelled and reads false.
    EXPECT_TRUE(app::cancel_flag(*h.state, 7)->load());
    EXPECT_FALSE(app::cancel_flag(*h.state, 8)->load());
}

// Without a connection an upload or a download fails with the lookup's text, gives its
// transfer number back and writes one failure record (err, ms, transfer only).
TEST(TransferCommands, UploadAndDownloadWithoutAConnection) {
    Harness h;
    // Leaves a set flag under number 7 before the upload uses that number. The upload still fails
    // with the connection text, and the empty map further down shows that the failure clears this
    // earlier entry as well.
    EXPECT_EQ(h.call("transfer_cancel", {{"transfer", 7}}).value, nullptr);
    auto up = h.call(
        "sftp_upload",
        {{"id", 99}, {"transfer", 7}, {"local", "/tmp/x"}, {"remote", "/x"}, {"onProgress", "__channel__:1"}});
    EXPECT_FALSE(up.ok);
    EXPECT_EQ(up.value, "Die Verbindung besteht nicht mehr.");
    auto down = h.call(
        "sftp_download",
        {{"id", 98}, {"transfer", 8}, {"remote", "/x"}, {"local", "/tmp/x"}, {"onProgress", "__channel__:2"}});
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.value, "Die Verbindung besteht nicht mehr.");
    EXPECT_EQ(h.state->transfers.with([](auto& t) { return t.size(); }), 0u);
    std::istringstream lines(log::log_tail(*h.state->log, 1 << 20));
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(lines, line);) {
        auto r = nlohmann::json::parse(line);
        // Records of other categories may be in the same log, so only the sftp ones are kept, in
        // the order they were written.
        if (r["cat"] == "sftp") records.push_back(r);
    }
    // One record for each failed call. The assertion also protects the indexing below from a
    // shorter list.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["ev"], "upload_err");
    EXPECT_EQ(records[0]["conn"], 99);
    EXPECT_EQ(records[0]["data"]["err"], "Die Verbindung besteht nicht mehr.");
    EXPECT_EQ(records[0]["data"]["transfer"], 7);
    // Exactly three keys, so neither the local nor the remote path has found its way into the
    // record.
    EXPECT_EQ(records[0]["data"].size(), 3u);
    EXPECT_TRUE(records[0]["data"]["ms"].is_number_unsigned());
    EXPECT_EQ(records[1]["ev"], "download_err");
    EXPECT_EQ(records[1]["data"]["transfer"], 8);
}

// Pastes and edit_open without a connection: the lookup's text, the transfer number given
// back, nothing entered in `edits`; a refused remote name fails before the lookup.
TEST(TransferCommands, PasteAndEditWithoutAConnection) {
    Harness h;
    auto local = h.root / "report.pdf";
    // The local file really exists, so the paste can only fail because of the connection and not
    // because of a missing source.
    std::ofstream(local) << "x";
    auto paste = h.call(
        "paste_file",
        {{"id", 99}, {"transfer", 3}, {"local", local.string()}, {"dir", "~"}, {"onProgress", "__channel__:1"}});
    EXPECT_EQ(paste.value, "Die Verbindung besteht nicht mehr.");
    auto edit = h.call("edit_open", {{"id", 99},
                                     {"tabKey", 2},
                                     {"remote", "/srv/a.txt"},
                                     {"transfer", 4},
                                     {"onProgress", "__channel__:1"},
                                     {"onEvent", "__channel__:2"}});
    EXPECT_EQ(edit.value, "Die Verbindung besteht nicht mehr.");
    // Id 99 has no connection here either, so getting the name's message instead of the
    // connection's shows which check comes first. Only the last part of the path, "..", is quoted
    // in it.
    auto refused = h.call("edit_open", {{"id", 99},
                                        {"tabKey", 2},
                                        {"remote", "/srv/.."},
                                        {"transfer", 5},
                                        {"onProgress", "__channel__:1"},
                                        {"onEvent", "__channel__:2"}});
    EXPECT_EQ(refused.value, "„..“ ist kein gültiger Dateiname.");
    EXPECT_EQ(h.state->transfers.with([](auto& t) { return t.size(); }), 0u);
    EXPECT_EQ(h.state->edits.with([](auto& e) { return e.size(); }), 0u);
}

TEST(TransferCommands, EditCloseStopsWatchersAndRemovesTheTabFolder) {
    Harness h;
    // Tab 3 is the one to be closed. Tab 4 gets the same kinds of entries and must keep them all,
    // which catches a close that clears too much.
    h.state->tab_connections->set(3, 9);
    h.state->tab_connections->set(4, 10);
    // The test keeps its own share of each flag, so it can still read the flag after edit_close
    // has removed the entry from the map.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto other = std::make_shared<std::atomic<bool>>(false);
    h.state->edits.with([&](auto& edits) {
        // The map goes from tab number to remote path to the stop flag of that file's watcher.
        edits[3]["/etc/hosts"] = stop;
        edits[4]["/etc/motd"] = other;
    });
    fs::create_directories(h.root / "edit" / "tab-3");
    std::ofstream(h.root / "edit" / "tab-3" / "hosts") << "x";
    fs::create_directories(h.root / "edit" / "tab-4");
    EXPECT_EQ(h.call("edit_close", {{"tabKey", 3}}).value, nullptr);
    // Removing the entry alone would not be enough: a watcher that holds the flag learns only from
    // its value that it has to stop.
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(other->load());
    EXPECT_FALSE(h.state->tab_connections->get(3));
    EXPECT_EQ(h.state->tab_connections->get(4), 10u);
    EXPECT_FALSE(fs::exists(h.root / "edit" / "tab-3"));
    EXPECT_TRUE(fs::exists(h.root / "edit" / "tab-4"));
    EXPECT_EQ(h.state->edits.with([](auto& e) { return e.count(3); }), 0u);
    // A tab without anything open closes all the same.
    EXPECT_EQ(h.call("edit_close", {{"tabKey", 99}}).value, nullptr);
}

// Lines the stand-in xdg-open wrote, once at least `count` are there.
std::vector<std::string> opened(std::size_t count) {
    // The script writes from a process of its own, so its lines can arrive after the command has
    // answered. The file is read from the start every 20 ms, and a file that does not exist yet
    // counts as no lines. There is no time limit, so asking for more lines than were opened hangs
    // the test.
    for (;;) {
        std::vector<std::string> lines;
        std::ifstream in(test::desktop_log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() >= count) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(ShellOpen, OnlyPlainWebAddressesReachTheDesktop) {
    Harness h;
    std::error_code ignored;
    // The log is shared by all tests of the program, so old lines are removed first. The error
    // code covers the case that no log exists yet.
    fs::remove(test::desktop_log(), ignored);
    // Refused addresses are dropped silently: the call succeeds with null and nothing is opened.
    // The list covers other schemes, an upper-case scheme, a single slash, a leading space or
    // dash, and spaces, control characters, a no-break space or a double quote further in.
    for (const char* url :
         {"javascript:alert(1)", "HTTPS://example.test", "mailto:a@example.test", " https://example.test",
          "https://exa mple.test", "https://example.test/\t", "https://example.test/\xc2\xa0x",
          "https://example.test/\nx", "https://example.test/\"x", "file:///etc/passwd", "http:/x", "-https://x"}) {
        auto a = h.call("open_link", {{"url", url}});
        EXPECT_TRUE(a.ok) << url;
        EXPECT_EQ(a.value, nullptr);
    }
    for (const char* url : {"https://", "http://example.test/über?q=1&r=2", "https://example.test/a'b"}) {
        EXPECT_TRUE(h.call("open_link", {{"url", url}}).ok);
    }
    auto lines = opened(3);
    // The three starts are separate processes and may append in any order, so the lines are sorted
    // before comparing. "http:" comes before "https" because the colon sorts before the letter s.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"http://example.test/über?q=1&r=2", "https://", "https://example.test/a'b"}));
}

TEST(ShellOpen, DataFolderAndLicences) {
    Harness h;
    std::error_code ignored;
    fs::remove(test::desktop_log(), ignored);
    EXPECT_EQ(h.call("open_data_dir").value, nullptr);
    // Waiting for the first line before starting the second command fixes the order, so the
    // licence file can be expected at index 1.
    auto first = opened(1);
    EXPECT_EQ(first[0], (h.root / "data").string());
    EXPECT_EQ(h.call("open_licenses").value, nullptr);
    auto lines = opened(2);
    // Only the file name is checked; the folder in front of it is left open.
    EXPECT_TRUE(lines[1].ends_with("/LICENSES.txt")) << lines[1];
}

TEST(FeedbackCommand, LogsTheRequestAndAttachesTheTail) {
    Harness h;
    test::HttpPeer peer;
    // The answer is set before any request is sent. Its id, "F-1", is what the command is expected
    // to return.
    peer.answer(200, R"({"id":"F-1"})");
    ::setenv("VELMORA_FEEDBACK_URL", peer.url().c_str(), 1);
    // A message of nothing but white space is refused before anything is sent, which is why the
    // peer counts one request and not two.
    auto refused = h.call("feedback_send", {{"message", "  \n"}, {"contact", ""}, {"includeLogs", false}});
    EXPECT_EQ(refused.value, "Bitte beschreibe kurz, was passiert ist.");
    auto sent = h.call("feedback_send", {{"message", "Hängt"}, {"contact", "me"}, {"includeLogs", true}});
    ::unsetenv("VELMORA_FEEDBACK_URL");
    // The address variable is already unset at this point, so a failure that ends the test here
    // cannot carry it over into later tests.
    ASSERT_TRUE(sent.ok) << sent.value;
    EXPECT_EQ(sent.value, "F-1");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body);
    const std::string logs = body["logs"];
    // The refused attempt was logged too, with the length of the text as it was given: two spaces
    // and a newline make 3.
    EXPECT_NE(logs.find("\"data\":{\"include_logs\":false,\"msg_len\":3},\"ev\":\"feedback_submit\""),
              std::string::npos)
        << logs;
    // The length counts bytes: "Hängt" has five letters, but the ä takes two bytes in UTF-8, which
    // gives 6. This record belongs to the very request that carries it, so it has to be written
    // before the log's tail is read.
    EXPECT_NE(logs.find("\"data\":{\"include_logs\":true,\"msg_len\":6},\"ev\":\"feedback_submit\""), std::string::npos)
        << logs;
}

}  // namespace
