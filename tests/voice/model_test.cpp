// Loading, caching and recognition over a small synthetic model with the real library, on
// speech made with espeak-ng: success is deterministic, damage lands in the broken set,
// and deleting is refused while a recognition holds the model.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sanitizer.h"
#include "scratch_dir.h"
#include "speech.h"
#include "synthetic_model.h"
#include "velmora/voice/model_cache.h"
#include "velmora/voice/transcribe.h"

namespace velmora::voice {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr const char* kNotInstalled = "Das gewählte Sprachmodell ist nicht installiert.";
constexpr const char* kNotLoaded = "Das Sprachmodell ließ sich nicht laden: Failed to create a new whisper context.";

class Models : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new ScratchDir("velmora-voice-model");
        ASSERT_TRUE(test::write_synthetic_model(shared_->path() / "synthetic.bin", test::ModelDims{}));
        speech_ = new std::string(test::spoken_bytes(shared_->path(), "Hallo Welt, das ist ein Test."));
    }
    static void TearDownTestSuite() {
        delete speech_;
        delete shared_;
    }

    Models() {
        fs::create_directories(models);
        fs::copy_file(shared_->path() / "synthetic.bin", models / "synthetic.bin");
        size = fs::file_size(models / "synthetic.bin");
        spec = ModelSpec{"base", "Klein", "", "synthetic.bin", "", size};
        other = ModelSpec{"small", "Mittel", "", "other.bin", "", size};
    }
    std::vector<float> speech() const {
        if (speech_->empty()) return {};
        return test::to_samples(*speech_);
    }

    static inline ScratchDir* shared_ = nullptr;
    static inline std::string* speech_ = nullptr;
    ScratchDir dir{"velmora-voice-models"};
    fs::path models = dir.path() / "models";
    std::uint64_t size = 0;
    ModelSpec spec{};
    ModelSpec other{};
    ModelCache cache;
    BrokenModels broken;
};

TEST_F(Models, RecognisesSpeechTheSameWayEveryTime) {
    auto samples = speech();
    ASSERT_FALSE(samples.empty()) << "espeak-ng or sox failed";
    auto first = transcribe(models, spec, samples, "de", cache, broken);
    ASSERT_TRUE(first) << first.error().message;
    auto second = transcribe(models, spec, samples, "de", cache, broken);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*first, *second);
    // The scripted decoder says " Hallo Welt"; the segment text arrives trimmed.
    EXPECT_EQ(*first, "Hallo Welt");
    // The model stays loaded between recordings.
    ASSERT_TRUE(cache.loaded);
    EXPECT_EQ(cache.loaded->id, "base");
    EXPECT_EQ(cache.loaded->context.use_count(), 1);  // the recognition state let go of it
    // Cleaning is applied: nothing comes back with white space around it.
    if (!first->empty()) {
        EXPECT_NE(first->front(), ' ');
        EXPECT_NE(first->back(), ' ');
    }
}

TEST_F(Models, ShortAndUnknownLanguageRecordingsAreRecognised) {
    // Two samples (padded to 1.1 s of silence) and a language the library does not know.
    const std::vector<float> two{0.0f, 0.1f};
    auto r = transcribe(models, spec, two, "xx", cache, broken);
    ASSERT_TRUE(r) << r.error().message;
    auto again = transcribe(models, spec, {}, "", cache, broken);
    ASSERT_TRUE(again) << again.error().message;
}

TEST_F(Models, PreloadKeepsTheLoadedModelAndReplacesAnother) {
    ASSERT_TRUE(preload_model(models, spec, cache, broken));
    auto first = cache.loaded->context;
    ASSERT_TRUE(preload_model(models, spec, cache, broken));
    EXPECT_EQ(cache.loaded->context, first);  // not loaded again

    // Another model whose file is missing: the loaded one is freed all the same.
    auto r = preload_model(models, other, cache, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotInstalled);
    EXPECT_FALSE(cache.loaded);
    EXPECT_EQ(first.use_count(), 1);  // only this test holds the old context now
    EXPECT_FALSE(broken.contains("small"));
}

TEST_F(Models, AFileOfAnotherSizeIsNotInstalled) {
    // Longer or truncated (down to only its header): never handed to the library.
    for (std::uint64_t length : {size + 1, size - 1, std::uint64_t{40}}) {
        fs::resize_file(models / "synthetic.bin", length);
        auto r = preload_model(models, spec, cache, broken);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kNotInstalled);
        EXPECT_FALSE(broken.contains("base"));
    }
}

TEST_F(Models, DamagedModelsLandInTheBrokenSet) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases{
        {"right size, wrong content",
         [this](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size, 'x'); }},
        {"second half zeroed",
         [this](const fs::path& p) {
             fs::resize_file(p, size / 2);
             fs::resize_file(p, size);
         }},
        {"tensors cut off", [this](const fs::path& p) { fs::resize_file(p, size / 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = models / "damaged.bin";
        fs::copy_file(models / "synthetic.bin", path, fs::copy_options::overwrite_existing);
        c.damage(path);
        ModelSpec damaged{"turbo", "Maximal", "", "damaged.bin", "", fs::file_size(path)};
        BrokenModels set;
        // whisper.cpp keeps the buffers of a model whose loading fails part-way.
        velmora::testing::LeaksIgnoredHere whispers_own_leak;
        auto r = preload_model(models, damaged, cache, set);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kNotLoaded);
        EXPECT_TRUE(set.contains("turbo"));
        EXPECT_FALSE(cache.loaded);
        // The recognition path reports the same.
        auto t = transcribe(models, damaged, {}, "de", cache, set);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, kNotLoaded);
    }
}

TEST_F(Models, PathsTheLibraryCannotTakeAreRefusedBeforeItIsCalled) {
    auto nul = load_model(fs::path(std::string("/tmp/a\0b", 8)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message,
              "Das Sprachmodell ließ sich nicht laden: A null byte was detected in a user-provided string. Index: 6");
    auto bad = load_model(fs::path("/tmp/\xff.bin"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "Das Sprachmodell ließ sich nicht laden: Invalid UTF-8 detected in a string from Whisper. Index: 0");
}

TEST_F(Models, DeleteUnloadsTheModelAndRemovesBothFiles) {
    ASSERT_TRUE(preload_model(models, spec, cache, broken));
    std::ofstream(partial_file(models, spec)) << "part";
    broken.insert("base");
    ASSERT_TRUE(delete_model(models, spec, cache, broken));
    EXPECT_FALSE(cache.loaded);
    EXPECT_FALSE(fs::exists(model_file(models, spec)));
    EXPECT_FALSE(fs::exists(partial_file(models, spec)));
    EXPECT_FALSE(broken.contains("base"));
    // Nothing left to delete is no error.
    EXPECT_TRUE(delete_model(models, spec, cache, broken));
    // The next recognition reports the model as not installed.
    auto r = transcribe(models, spec, {}, "de", cache, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNotInstalled);
}

TEST_F(Models, DeleteLeavesAnotherLoadedModelAlone) {
    ASSERT_TRUE(preload_model(models, spec, cache, broken));
    ASSERT_TRUE(delete_model(models, other, cache, broken));
    ASSERT_TRUE(cache.loaded);
    EXPECT_EQ(cache.loaded->id, "base");
}

TEST_F(Models, DeleteIsRefusedWhileARecognitionRuns) {
    // A minute of samples keeps the recognition busy for a while.
    std::vector<float> long_recording(16000 * 60, 0.0f);
    auto samples = speech();
    for (std::size_t i = 0; i < long_recording.size(); ++i) {
        if (!samples.empty()) long_recording[i] = samples[i % samples.size()];
    }
    ASSERT_TRUE(preload_model(models, spec, cache, broken));
    std::atomic<bool> done{false};
    std::thread recognition([&] {
        (void)transcribe(models, spec, long_recording, "de", cache, broken);
        done = true;
    });
    bool refused = false;
    while (!done && !refused) {
        // Deleting another model: the test concerns the whole slot.
        auto r = delete_model(models, other, cache, broken);
        refused = !r && r.error().message == kModelInUse;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    recognition.join();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(fs::exists(model_file(models, spec)));
}

}  // namespace
}  // namespace velmora::voice
