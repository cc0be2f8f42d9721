// The catalogue and its lookups, the installed rule, the thread-count rule, the cleaning of
// recognised text and the graphics-device probe's order.
#include <fstream>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "velmora/voice/catalogue.h"
#include "velmora/voice/gpu.h"
#include "velmora/voice/transcribe.h"

namespace velmora::voice {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(Catalogue, FourModelsInAscendingSize) {
    // Ends the test on a wrong count, because the loop and the checks below index up to entry 3.
    ASSERT_EQ(kModelCatalogue.size(), 4u);
    const char* ids[] = {"base", "small", "turbo-q5", "turbo"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kModelCatalogue[i].id, ids[i]);
        // A SHA-256 digest has 32 bytes, so 64 hex digits.
        EXPECT_EQ(kModelCatalogue[i].sha256.size(), 64u);
        if (i > 0) {
            EXPECT_LT(kModelCatalogue[i - 1].bytes, kModelCatalogue[i].bytes);
        }
    }
    // The byte counts matter beyond display: model_installed compares a file's size with them, so
    // a wrong number would make a complete download look missing.
    EXPECT_EQ(kModelCatalogue[0].file, "ggml-base.bin");
    EXPECT_EQ(kModelCatalogue[0].bytes, 147951465u);
    EXPECT_EQ(kModelCatalogue[3].file, "ggml-large-v3-turbo.bin");
    EXPECT_EQ(kModelCatalogue[3].bytes, 1624555275u);
}

TEST(Catalogue, LookupIsExact) {
    EXPECT_EQ((*find_model("turbo-q5"))->name, "Groß");
    // Neither case nor a trailing space is forgiven, and the empty id gets the same error as an
    // unknown one.
    for (const char* id : {"Base", "base ", "", "tiny", "turbo-Q5"}) {
        auto r = find_model(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, "Dieses Sprachmodell gibt es nicht.");
    }
}

TEST(Catalogue, InstalledMeansExactlyTheCatalogueSize) {
    ScratchDir dir;
    const ModelSpec spec{"base", "", "", "m.bin", "", 10};
    EXPECT_FALSE(model_installed(dir.path(), spec));  // missing
    // One byte too few and one too many. Only the size counts here: ten letters 'a' pass as an
    // installed model further down.
    for (std::size_t n : {9u, 11u}) {
        std::ofstream(dir.path() / "m.bin", std::ios::trunc) << std::string(n, 'a');
        EXPECT_FALSE(model_installed(dir.path(), spec)) << n;
    }
    std::ofstream(dir.path() / "m.bin", std::ios::trunc) << std::string(10, 'a');
    EXPECT_TRUE(model_installed(dir.path(), spec));
    // Through a link as well.
    fs::rename(dir.path() / "m.bin", dir.path() / "real.bin");
    // The size must be that of the link's target, not of the link itself.
    fs::create_symlink(dir.path() / "real.bin", dir.path() / "m.bin");
    EXPECT_TRUE(model_installed(dir.path(), spec));
    // A missing file reads as size 0 instead of raising an error.
    EXPECT_EQ(voice::file_size(dir.path() / "nothing"), 0u);
    EXPECT_EQ(partial_file(dir.path(), spec), dir.path() / "m.bin.part");
    EXPECT_EQ(models_folder("/data"), fs::path("/data/models"));
}

TEST(Catalogue, BaseUrlIsASetting) {
    ::setenv("VELMORA_MODEL_BASE_URL", "http://127.0.0.1:9/m", 1);
    // The variable is read at the time of the call, so setting and removing it takes effect within
    // the running process.
    EXPECT_EQ(model_base_url(), "http://127.0.0.1:9/m");
    ::unsetenv("VELMORA_MODEL_BASE_URL");
    EXPECT_TRUE(model_base_url().starts_with("https://"));
}

TEST(Recognition, ThreadCountRule) {
    // The table fits this rule: 0, an unknown count, gives 4; up to 4 processors all are used;
    // above that half, rounded down and at most 8. So 5 gives 2, fewer than 4 does, and 64 gives 8
    // instead of 32.
    const std::pair<unsigned, unsigned> cases[] = {{0, 4}, {1, 1}, {2, 2},  {3, 3},  {4, 4},
                                                   {5, 2}, {6, 3}, {12, 6}, {16, 8}, {64, 8}};
    for (auto [cpus, threads] : cases) EXPECT_EQ(recognition_threads(cpus), threads) << cpus;
}

TEST(Recognition, CleanTranscript) {
    // Text that opens and closes with brackets is dropped whole, even with words between, while a
    // bracket only at the end stays. Stock phrases go whatever their case or closing punctuation,
    // but only when they are the entire text: thanks for help survives. Trimming also covers
    // Unicode spaces such as U+00A0 and U+3000.
    const std::pair<const char*, const char*> cases[] = {
        {" Hallo Welt.", "Hallo Welt."},
        {"(Musik)", ""},
        {"[BLANK_AUDIO]", ""},
        {"(Lachen) Hallo (Applaus)", ""},
        {"Hallo (Applaus)", "Hallo (Applaus)"},
        {"Vielen Dank.", ""},
        {" Thank you! ", ""},
        {"Danke schön …", ""},
        {"Продолжение следует...", ""},
        {"Vielen Dank für die Hilfe.", "Vielen Dank für die Hilfe."},
        {"DANKE!!!", ""},
        {"Untertitel der Amara.org-Community", ""},
        {" \t\n\u3000", ""},
        {"\u00a0Hallo\u2003", "Hallo"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(clean_transcript(in), out) << in;
}

TEST(GraphicsDevice, ProbeOrderAndFlags) {
    // Registry: type -> description; the probe asks by type, dedicated first.
    auto registry = [](std::optional<std::string> gpu, std::optional<std::string> igpu) {
        // Captured by value, since the returned function outlives the registry call that made it.
        return [gpu, igpu](int type) -> std::optional<std::string> {
            if (type == 1) return gpu;
            if (type == 2) return igpu;
            return std::string("CPU");  // never reported
        };
    };
    auto both = probe_gpu(registry("Card", "Integrated"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->name, "Card");
    EXPECT_TRUE(both->discrete);
    auto integrated = probe_gpu(registry(std::nullopt, "Integrated"));
    ASSERT_TRUE(integrated);
    EXPECT_EQ(integrated->name, "Integrated");
    EXPECT_FALSE(integrated->discrete);
    EXPECT_FALSE(probe_gpu(registry(std::nullopt, std::nullopt)));
    auto lossy = probe_gpu(registry(std::string("GPU \xff\xfe X"), std::nullopt));
    // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8, and the
    // text around them stays.
    EXPECT_EQ(lossy->name, "GPU \xEF\xBF\xBD\xEF\xBF\xBD X");
}

// Without an argument the probe asks the real build, so this expectation has to change in a build
// that includes a graphics backend.
TEST(GraphicsDevice, ThisBuildHasOnlyTheProcessor) { EXPECT_FALSE(probe_gpu()); }

}  // namespace
}  // namespace velmora::voice
