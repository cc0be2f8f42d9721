// Name matching, exactly-once answers for every command, and the guarded task runner.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dispatch/call.h"
#include "dispatch/command_table.h"
#include "harness.h"
#include "velmora/log/fatal.h"
#include "scratch_dir.h"

namespace {

using namespace velmora;
using nlohmann::json;
using test::Harness;

// The totals are fixed numbers: 47 commands, of which 22 are sync, leaving 25 that run some other
// way. Adding or dropping a command, or moving one into or out of sync, has to change them here
// too.
TEST(Dispatcher, TableHoldsTheProgramsCommands) {
    auto table = app::command_table();
    ASSERT_EQ(table.size(), 47u);
    std::size_t sync = 0;
    for (const auto& e : table) sync += e.runs == app::Runs::sync;
    EXPECT_EQ(sync, 22u);
    EXPECT_TRUE(app::is_command("ssh_ack"));
    EXPECT_TRUE(app::is_command("known_host_remove"));
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
    Harness h;
    // Near misses of real names: another letter case, a last letter missing, one added, a trailing
    // space or newline, and the empty name. They show that a name matches only as a whole and byte
    // for byte, with no trimming and no prefix match.
    for (std::string name : {"STORE_LOAD", "store_loa", "store_load ", "ssh_ac", "known_host_remove1", "ssh_ack\n", "",
                             "plugin:app|version", "Ssh_ack", "known_hosts_listx"}) {
        // Starts as true, so the false expected below can only have been written by start().
        bool handled = true;
        auto pending = h.start(name, json::object(), &handled);
        EXPECT_FALSE(handled) << name;
        // The count is asserted before wait() because wait() has no time limit: with no answer at
        // all the test stops here instead of hanging.
        ASSERT_EQ(pending->count(), 1u) << name;
        EXPECT_EQ(pending->wait().value, "Command " + name + " not found");
    }
}

// Arguments that decode for each command, so that the body runs.
json valid_args(std::string_view name) {
    // Port 1 on the loopback address keeps ssh_connect on this machine.
    const json host = {{"name", "n"}, {"address", "127.0.0.1"}, {"port", 1}, {"user", "u"}, {"key_path", ""}};
    // Built on the first call and kept for the whole run. The string_view keys point at literals,
    // so they stay valid as long as the table does. A good many values are chosen to end a command
    // early, such as the blank feedback message, the mailto link that open_link ignores and the
    // paths under a folder that should not exist.
    static const std::map<std::string_view, json> args = {
        {"store_save", {{"store", json::object()}}},
        {"log_event", {{"cat", "ui"}, {"ev", "x"}, {"data", json::object()}}},
        {"feedback_send", {{"message", " "}, {"contact", ""}, {"includeLogs", false}}},
        {"open_link", {{"url", "mailto:x@example.test"}}},
        {"download_target", {{"dir", "/nonexistent-velmora"}, {"name", "a.txt"}}},
        {"secret_saved", {{"host", host}}},
        {"secret_forget", {{"host", host}, {"keep", json::array({host})}}},
        {"ssh_connect", {{"host", host}, {"remember", false}, {"cols", 80}, {"rows", 24}, {"onData", "__channel__:1"}}},
        {"known_host_remove", {{"address", "a"}, {"port", 22}}},
        {"ssh_write", {{"id", 1}, {"data", "ls\r"}}},
        {"ssh_resize", {{"id", 1}, {"cols", 80}, {"rows", 24}}},
        {"ssh_disconnect", {{"id", 1}}},
        {"ssh_ping", {{"id", 1}}},
        {"ssh_ack", {{"id", 1}, {"bytes", 262144}}},
        {"keys_list", {{"hosts", json::array()}}},
        {"key_public", {{"path", "/nonexistent-velmora/id"}}},
        {"key_generate", {{"name", "id_test"}}},
        {"key_delete", {{"path", "/nonexistent-velmora/id"}}},
        {"hosts_import", {{"existing", json::array({"a"})}}},
        {"tunnel_start",
         {{"id", 1}, {"kind", "local"}, {"listenPort", 8080}, {"targetHost", "127.0.0.1"}, {"targetPort", 80}}},
        {"tunnel_stop", {{"id", 1}, {"tid", 1}}},
        {"sftp_list", {{"id", 1}}},
        {"sftp_rename", {{"id", 1}, {"from", "a"}, {"to", "b"}}},
        {"sftp_mkdir", {{"id", 1}, {"path", "a"}}},
        {"sftp_delete", {{"id", 1}, {"path", "a"}, {"isDir", false}}},
        {"sftp_chmod", {{"id", 1}, {"path", "a"}, {"mode", 420}, {"recursive", false}}},
        {"sftp_upload",
         {{"id", 1}, {"transfer", 1}, {"local", "/tmp/x"}, {"remote", "x"}, {"onProgress", "__channel__:2"}}},
        {"sftp_download",
         {{"id", 1}, {"transfer", 2}, {"remote", "x"}, {"local", "/tmp/x"}, {"onProgress", "__channel__:3"}}},
        {"edit_open",
         {{"id", 1},
          {"tabKey", 1},
          {"remote", "x"},
          {"transfer", 3},
          {"onProgress", "__channel__:4"},
          {"onEvent", "__channel__:5"}}},
        {"edit_close", {{"tabKey", 1}}},
        {"paste_file",
         {{"id", 1}, {"transfer", 4}, {"local", "/tmp/x"}, {"dir", "~"}, {"onProgress", "__channel__:6"}}},
        {"paste_image", {{"id", 1}, {"transfer", 5}, {"dir", "~"}, {"name", "a.png"}, {"onProgress", "__channel__:7"}}},
        {"transfer_cancel", {{"transfer", 9}}},
        {"voice_download", {{"id", "base"}}},
        {"voice_cancel", {{"id", "base"}}},
        {"voice_delete", {{"id", "base"}}},
        {"voice_preload", {{"id", "base"}}},
    };
    // A command without an entry gets an empty object, which suits those that take no arguments,
    // such as store_load. A new command with required arguments needs an entry, or its answer
    // becomes the decoding failure that EveryCommandAnswersExactlyOnce looks for.
    auto it = args.find(name);
    return it == args.end() ? json::object() : it->second;
}

TEST(Dispatcher, EveryCommandAnswersExactlyOnce) {
    // The model download goes to a loopback port where nothing listens, never outside.
    ::setenv("VELMORA_MODEL_BASE_URL", "http://127.0.0.1:1/models", 1);
    // Declared outside the inner block so that the Pending objects outlive the harness and can be
    // counted again once its runtime has stopped.
    std::vector<std::pair<std::string, std::shared_ptr<test::Pending>>> calls;
    {
        Harness h;
        for (const auto& e : app::command_table()) {
            bool handled = false;
            std::shared_ptr<test::Pending> pending;
            if (e.name == "voice_transcribe") {
                // This command is started with a raw body instead of JSON, here eight zero bytes,
                // so valid_args has no entry for it.
                pending = h.start(std::string(e.name), framework::RawBody{std::vector<std::byte>(8), {}}, &handled);
            } else {
                pending = h.start(std::string(e.name), valid_args(e.name), &handled);
            }
            ASSERT_TRUE(handled) << e.name;
            // Only sync commands must have answered by now. The others may or may not have, so
            // their count is left until the end.
            if (e.runs == app::Runs::sync) {
                EXPECT_EQ(pending->count(), 1u) << e.name << " answers before returning";
            }
            // Nothing is waited for inside this loop, so later commands start while earlier ones
            // may still be running on the same state.
            calls.emplace_back(std::string(e.name), pending);
        }
        for (auto& [name, pending] : calls) {
            // Waiting for every first answer before the block ends lets each command finish by
            // itself instead of being cut off by the shutdown. A command that never answers shows
            // up as a hang here.
            auto answer = pending->wait();
            // A decoding failure would name the command; every body was reached.
            if (!answer.ok && answer.value.is_string()) {
                // Failing is fine as long as the body did it: an upload with no connection behind
                // its id answers with the text of the lookup and passes.
                EXPECT_EQ(answer.value.get<std::string>().find("invalid args"), std::string::npos) << name;
            }
        }
    }  // the runtime has stopped: no late second answer can come
    for (auto& [name, pending] : calls) EXPECT_EQ(pending->count(), 1u) << name;
}

// Without a system clipboard (the harness has none) both readers find nothing: no files,
// and no image, so paste_image answers null before it looks for the connection.
TEST(Dispatcher, ClipboardCommandsWithoutAClipboard) {
    Harness h;
    EXPECT_EQ(h.call("clipboard_files").value, json::array());
    auto image = h.call("paste_image", valid_args("paste_image"));
    EXPECT_TRUE(image.ok);
    EXPECT_EQ(image.value, nullptr);
    // The arguments carry transfer number 5, so an empty map shows that the early null answer
    // leaves no entry behind.
    EXPECT_EQ(h.state->transfers.with([](auto& t) { return t.size(); }), 0u);
}

TEST(Dispatcher, AnEscapedExceptionIsRecordedAndFailsOnlyThatCall) {
    Harness h;
    // The record is looked up in this harness's log file below, so its log has to be in the slot
    // before the body throws.
    log::set_log_slot(h.state->log);
    framework::Invocation inv;
    // Only a name for the call: the body that runs is the lambda passed to run_guarded, not the
    // feedback command.
    inv.command = "feedback_send";
    test::Answer answer;
    int answers = 0;
    // The reply writes to plain locals without a lock, which works because the answer is expected
    // on this thread before run_guarded returns.
    inv.reply = Reply([&](bool ok, json v) {
        answer = {ok, std::move(v)};
        ++answers;
    });
    app::Call call(std::move(inv), h.state, h.runtime.get());
    app::run_guarded(call,
                     std::function<void(app::Call&)>([](app::Call&) { throw std::runtime_error("kaputt im Test"); }));
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(answer.ok);
    // The caller gets a general sentence, while the exception's own text is expected only in the
    // log, next to the native_panic event.
    EXPECT_EQ(answer.value, "Der Befehl ist mit einem internen Fehler abgebrochen.");
    const std::string log = velmora::testing::read_file(h.root / "data" / "logs" / "current.jsonl");
    EXPECT_NE(log.find("\"ev\":\"native_panic\""), std::string::npos) << log;
    EXPECT_NE(log.find("kaputt im Test"), std::string::npos);
    // The dispatcher still works afterwards.
    EXPECT_TRUE(h.call("store_load").ok);
}

}  // namespace
