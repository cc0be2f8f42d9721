// The voice commands through the built program's loopback host: a synthetic model of the
// catalogue's exact size in place of the "base" model, recognition from the raw request
// body, then deletion.
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "speech.h"
#include "synthetic_model.h"
#include "velmora/voice/catalogue.h"
#include "velmora_process.h"

namespace velmora::test {
namespace {

TEST(VoiceServed, RecognitionFromTheRawBodyAndDeletion) {
    testing::ScratchDir dir("velmora-voice-served");
    const auto data = dir.path() / "data";
    const auto& base = voice::kModelCatalogue[0];
    const auto model = data / "models" / std::string(base.file);
    std::filesystem::create_directories(model.parent_path());
    // Small dimensions, the vocabulary padded to the catalogue's size.
    ASSERT_TRUE(write_synthetic_model(model, ModelDims{}, Script{}, base.bytes));
    const std::string speech = spoken_bytes(dir.path(), "Hallo Welt, das ist ein Test.");
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";

    testing::VelmoraProcess::Options options;
    options.env["VELMORA_DATA_DIR"] = data.string();
    auto app = testing::VelmoraProcess::start(options);
    ASSERT_TRUE(app) << testing::VelmoraProcess::last_error();

    auto list = app->call("voice_models");
    ASSERT_TRUE(list.ok) << list.value;
    EXPECT_EQ(list.value[0]["installed"], true);

    EXPECT_TRUE(app->call("voice_preload", {{"id", "base"}}).ok);
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/octet-stream"}, {"model", "base"}, {"lang", "de"}};
    auto text = app->call_raw("voice_transcribe", speech, headers, std::chrono::minutes(3));
    ASSERT_TRUE(text.ok) << text.value;
    EXPECT_EQ(text.value, "Hallo Welt");

    auto gpu = app->call("voice_gpu");
    EXPECT_TRUE(gpu.ok);
    EXPECT_TRUE(gpu.value.is_null());

    auto deleted = app->call("voice_delete", {{"id", "base"}});
    EXPECT_TRUE(deleted.ok) << deleted.value;
    EXPECT_FALSE(std::filesystem::exists(model));
    auto after = app->call_raw("voice_transcribe", speech, headers);
    EXPECT_EQ(after.value, "Das gewählte Sprachmodell ist nicht installiert.");
}

}  // namespace
}  // namespace velmora::test
