// The voice commands through the real dispatcher with a real AppState: the model list and
// its states, cancel and delete with their refusals, downloads against a loopback
// repository, and the request checks of preload and recognition.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "model_server.h"
#include "velmora/voice/catalogue.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// The folder belongs to the Harness's own AppState, so files a test plants here are the ones the
// commands find.
fs::path models_of(Harness& h) { return h.state->data_dir / "models"; }

// A sparse file of the given size (no content is read by the list).
void make_file(const fs::path& path, std::uint64_t size) {
    // An ofstream creates no folders, so the parents come first, and resize_file needs a file that
    // already exists. Truncating first means that growing an older file leaves nothing of its
    // content: the result reads as zeros.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc).close();
    fs::resize_file(path, size);
}

// std::byte takes no implicit conversion from char, so the bytes are cast one at a time. Zero
// bytes inside the string survive, because its length counts and not a terminator.
framework::RawBody raw(std::string bytes, std::map<std::string, std::string> headers) {
    framework::RawBody body;
    for (char c : bytes) body.bytes.push_back(static_cast<std::byte>(c));
    body.headers = std::move(headers);
    return body;
}

// Puts the body into the RawBody side of the variant that start() takes, then blocks until the
// command has answered.
Answer raw_call(Harness& h, const std::string& name, framework::RawBody body) {
    return h.start(name, std::variant<nlohmann::json, framework::RawBody>(std::move(body)))->wait();
}

TEST(VoiceCommands, ModelListOnAFreshDataFolder) {
    Harness h;
    auto a = h.call("voice_models");
    ASSERT_TRUE(a.ok) << a.value;
    // Stops the test on a wrong count, since the lines below index the list by position.
    ASSERT_EQ(a.value.size(), 4u);
    // The comparison is on parsed JSON: key order does not matter, but an additional or missing
    // field fails.
    EXPECT_EQ(a.value[0],
              nlohmann::json::parse(
                  R"({"id":"base","name":"Klein","note":"Schnell, macht bei Deutsch und Fachwörtern spürbar Fehler",)"
                  R"("bytes":147951465,"installed":false,"loaded":0,"downloading":false})"));
    const char* ids[] = {"base", "small", "turbo-q5", "turbo"};
    // The order is checked too; the tests below reach models by position, 0 for "base" up to 3 for
    // "turbo".
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.value[i]["id"], ids[i]);
    EXPECT_FALSE(fs::exists(models_of(h)));  // listing creates nothing
}

TEST(VoiceCommands, ModelListReflectsFilesDownloadsAndBrokenModels) {
    Harness h;
    const auto& base = voice::kModelCatalogue[0];
    const auto& small = voice::kModelCatalogue[1];
    // The size alone decides here: "base" is a file of zeros with the right length and counts as
    // installed, while "small" is one byte short and does not.
    make_file(voice::model_file(models_of(h), base), base.bytes);
    make_file(voice::model_file(models_of(h), small), small.bytes - 1);
    make_file(voice::partial_file(models_of(h), small), small.bytes + 5);  // oversized partial
    // An entry in the map is enough for "downloading" to be true; no transfer runs behind it.
    h.state->downloads.with([](auto& d) { d.emplace("turbo", std::make_shared<std::atomic<bool>>(false)); });

    auto a = h.call("voice_models");
    EXPECT_EQ(a.value[0]["installed"], true);
    EXPECT_EQ(a.value[1]["installed"], false);
    EXPECT_EQ(a.value[1]["loaded"], small.bytes + 5);
    EXPECT_EQ(a.value[3]["downloading"], true);

    // The file still has its full size, so it is the mark in broken_models that overrides the size
    // check.
    h.state->broken_models->insert("base");
    a = h.call("voice_models");
    EXPECT_EQ(a.value[0]["installed"], false);
}

TEST(VoiceCommands, CancelSetsOnlyARunningDownloadsFlag) {
    Harness h;
    // The map gets a second shared_ptr to the same flag, so the test sees what the command stores
    // in it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    h.state->downloads.with([&](auto& d) { d.emplace("small", flag); });
    // An id without a running download is answered with success and null, and the flag of "small"
    // stays untouched.
    auto a = h.call("voice_cancel", {{"id", "tiny"}});
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(h.call("voice_cancel", {{"id", "small"}}).ok);
    EXPECT_TRUE(flag->load());
    // The entry stays: the download removes it when it ends.
    EXPECT_TRUE(h.state->downloads.with([](auto& d) { return d.contains("small"); }));
}

TEST(VoiceCommands, DeleteRefusals) {
    Harness h;
    // Ids are compared with their case: "Base" is unknown although "base" exists.
    auto a = h.call("voice_delete", {{"id", "Base"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Dieses Sprachmodell gibt es nicht.");

    h.state->downloads.with([](auto& d) { d.emplace("base", std::make_shared<std::atomic<bool>>(false)); });
    a = h.call("voice_delete", {{"id", "base"}});
    EXPECT_EQ(a.value, "Der Download läuft noch. Brich ihn zuerst ab.");

    // A load or recognition of any model holds the slot.
    {
        // This thread holds the mutex while it waits for the answer, so the command must refuse at
        // once; waiting for the lock would hang the test. The entry for "base" above does not
        // matter, as "small" has no download.
        std::lock_guard busy(h.state->model_cache->mutex);
        a = h.call("voice_delete", {{"id", "small"}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "Das Modell wird gerade benutzt.");
    }
    // Ten bytes are far from the catalogue's size, so the list would not call this model
    // installed. Deleting removes the file all the same and clears the broken mark, which would
    // otherwise outlive the file.
    make_file(voice::model_file(models_of(h), voice::kModelCatalogue[1]), 10);
    h.state->broken_models->insert("small");
    a = h.call("voice_delete", {{"id", "small"}});
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_FALSE(fs::exists(voice::model_file(models_of(h), voice::kModelCatalogue[1])));
    EXPECT_FALSE(h.state->broken_models->contains("small"));
}

TEST(VoiceCommands, DeleteFailureNamesTheSystemsReason) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
    Harness h;
    make_file(voice::model_file(models_of(h), voice::kModelCatalogue[0]), 10);
    // Removing a file needs write permission on its folder, not on the file. Without it the
    // removal fails with EACCES, number 13 in the text below.
    fs::permissions(models_of(h), fs::perms::owner_read | fs::perms::owner_exec);
    auto a = h.call("voice_delete", {{"id", "base"}});
    // Restored before the check, so the folder's contents can be removed again whatever the
    // outcome.
    fs::permissions(models_of(h), fs::perms::owner_all);
    EXPECT_EQ(a.value, "Das Modell ließ sich nicht löschen: Permission denied (os error 13)");
}

class VoiceDownloads : public ::testing::Test {
protected:
    // The members are built before this body runs, so the Harness already exists when the variable
    // is set; it only has to be there before the first download command. The port is known once
    // the server is constructed.
    VoiceDownloads() : server(std::string(200000, 'm')) {
        ::setenv("VELMORA_MODEL_BASE_URL", server.base_url().c_str(), 1);
    }
    ~VoiceDownloads() override { ::unsetenv("VELMORA_MODEL_BASE_URL"); }
    // Declared before the Harness and so destroyed after it: the server still answers while the
    // Harness shuts down.
    ModelServer server;
    Harness h;
};

TEST_F(VoiceDownloads, ErrorsReachThePageAndTheEntryIsGoneAfterwards) {
    auto a = h.call("voice_download", {{"id", "tiny"}});
    EXPECT_EQ(a.value, "Dieses Sprachmodell gibt es nicht.");

    server.set({.status = 404});
    a = h.call("voice_download", {{"id", "base"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "127.0.0.1 hat mit dem Fehler 404 geantwortet. Versuch es später noch einmal.");
    // The first request the server ever saw is the one for "base", which shows that the unknown id
    // "tiny" caused none.
    EXPECT_EQ(server.request_lines().at(0), "GET /models/ggml-base.bin HTTP/1.1");
    EXPECT_FALSE(h.state->downloads.with([](auto& d) { return d.contains("base"); }));

    // The repository's file is shorter than the catalogue's: incomplete, resumable.
    server.set({});
    // The server delivers 200000 bytes, the catalogue asks for 147951465. The partial file stays,
    // and the list reports its size as "loaded".
    a = h.call("voice_download", {{"id", "base"}});
    EXPECT_EQ(a.value, "Der Download ist unvollständig. Er lässt sich fortsetzen.");
    auto list = h.call("voice_models");
    EXPECT_EQ(list.value[0]["loaded"], 200000);
    EXPECT_EQ(list.value[0]["downloading"], false);
}

TEST_F(VoiceDownloads, OneDownloadPerModelAndCancelThroughTheCommand) {
    // 200000 bytes in pieces of 4096 make 49 sends with 20 ms after each, about one second. The
    // checks up to the cancel have to fit into that time.
    server.set({.chunk = 4096, .pause_ms = 20});
    auto first = h.start("voice_download", nlohmann::json{{"id", "small"}});
    // Wait until the download is registered and has written something.
    const auto part = voice::partial_file(models_of(h), voice::kModelCatalogue[1]);
    // Gives up after 500 rounds of 10 ms, five seconds, without failing by itself; the checks
    // below then show the problem.
    for (int i = 0; i < 500 && voice::file_size(part) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto second = h.call("voice_download", {{"id", "small"}});
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value, "Dieses Modell wird schon heruntergeladen.");
    EXPECT_EQ(h.call("voice_models").value[1]["downloading"], true);
    auto refused = h.call("voice_delete", {{"id", "small"}});
    EXPECT_EQ(refused.value, "Der Download läuft noch. Brich ihn zuerst ab.");

    EXPECT_TRUE(h.call("voice_cancel", {{"id", "small"}}).ok);
    auto a = first->wait();
    EXPECT_TRUE(a.ok) << a.value;
    // A cancelled download is a success with the value false, not an error, and what had arrived
    // stays on disk.
    EXPECT_EQ(a.value, false);
    auto list = h.call("voice_models");
    EXPECT_EQ(list.value[1]["downloading"], false);
    EXPECT_GT(list.value[1]["loaded"].get<std::uint64_t>(), 0u);
}

TEST(VoiceCommands, RecognitionAndPreloadRequestChecks) {
    Harness h;
    auto a = raw_call(h, "voice_transcribe", raw(std::string(8, '\0'), {}));
    EXPECT_EQ(a.value, "Dieses Sprachmodell gibt es nicht.");  // no "model" header
    // JSON in place of a raw body is refused as a missing recording, before the absent model is
    // noticed.
    a = h.start("voice_transcribe", nlohmann::json::object())->wait();
    EXPECT_EQ(a.value, "Die Aufnahme kam nicht an.");
    // 67108865 is 64 MiB plus one byte (64 * 1024 * 1024 + 1). "base" is not installed either, so
    // this answer also shows that the size is checked before the installation.
    a = raw_call(h, "voice_transcribe", raw(std::string(67108865, '\0'), {{"model", "base"}}));
    EXPECT_EQ(a.value, "Die Aufnahme kam nicht an.");
    a = raw_call(h, "voice_transcribe", raw(std::string(10, '\0'), {{"model", "base"}, {"lang", "de"}}));
    EXPECT_EQ(a.value, "Das gewählte Sprachmodell ist nicht installiert.");

    a = h.call("voice_preload", {{"id", "Turbo"}});
    EXPECT_EQ(a.value, "Dieses Sprachmodell gibt es nicht.");
    a = h.call("voice_preload", {{"id", "turbo"}});
    EXPECT_EQ(a.value, "Das gewählte Sprachmodell ist nicht installiert.");
    // A file of the right size that is no model: not loadable, and listed as not installed.
    make_file(voice::model_file(models_of(h), voice::kModelCatalogue[0]), voice::kModelCatalogue[0].bytes);
    a = h.call("voice_preload", {{"id", "base"}});
    EXPECT_EQ(a.value, "Das Sprachmodell ließ sich nicht laden: Failed to create a new whisper context.");
    // The failed preload has to come first: it marks the model as broken, and without that mark
    // the matching size would list it as installed.
    EXPECT_EQ(h.call("voice_models").value[0]["installed"], false);
}

TEST(VoiceCommands, GraphicsDeviceOfAProcessorOnlyBuildIsNull) {
    Harness h;
    auto a = h.call("voice_gpu");
    // Having no device is a successful answer with null, not an error.
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
}

}  // namespace
}  // namespace velmora::test
