// The window-state file: every item survives a write and a read, and a damaged file or
// entry never stops a window from opening.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/window_state.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace velmora::framework::plugins;

namespace {

// `scratch` must stay declared above `path`: members are initialised in that order, and `path` is
// a reference obtained from `scratch`.
struct TempDir {
    velmora::testing::ScratchDir scratch{"velmora-state"};
    const fs::path& path = scratch.path();
};

}  // namespace

TEST(WindowStateFile, KeepsAllSixItemsPerWindow) {
    TempDir dir;
    // The folder `nested` does not exist yet, so saving has to create it.
    fs::path file = dir.path / "nested/.window-state.json";
    WindowStates states;
    // The values are, by position, width, height, x, y, maximized, visible, decorated and
    // fullscreen. The second window has each flag reversed, so a flag that always read back as one
    // fixed value would fail.
    states["main"] = {900, 600, 40, 50, true, true, false, false};
    states["other"] = {700, 400, std::nullopt, std::nullopt, false, false, true, true};
    ASSERT_TRUE(save_window_states(file, states));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    auto back = load_window_states(file);
    ASSERT_EQ(back.size(), 2u);
    const auto& m = back["main"];
    EXPECT_EQ(m.width, 900);
    EXPECT_EQ(m.height, 600);
    EXPECT_EQ(m.x, 40);
    EXPECT_EQ(m.y, 50);
    EXPECT_TRUE(m.maximized);
    EXPECT_TRUE(m.visible);
    EXPECT_FALSE(m.decorated);
    EXPECT_FALSE(m.fullscreen);
    const auto& o = back["other"];
    EXPECT_FALSE(o.x.has_value());
    EXPECT_FALSE(o.maximized);
    EXPECT_FALSE(o.visible);
    EXPECT_TRUE(o.decorated);
    EXPECT_TRUE(o.fullscreen);
}

TEST(WindowStateFile, DamagedFilesAndEntriesAreSkipped) {
    TempDir dir;
    fs::path file = dir.path / ".window-state.json";
    EXPECT_TRUE(load_window_states(file).empty());  // missing
    for (const char* text : {"", "not json", "[1,2]", "{\"main\": 5}"}) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before it is loaded; opening it again empties it first.
        std::ofstream(file) << text;
        EXPECT_TRUE(load_window_states(file).empty()) << text;
    }
    std::ofstream(file) << R"({"bad":{"width":-5,"height":10},
                              "huge":{"width":99999999,"height":10},
                              "main":{"width":800,"height":500,"x":"left","maximized":"yes"}})";
    // A width of -5 or 99999999 costs the whole entry, while a value of the wrong type costs only
    // itself: "main" keeps its 800 and loses x and maximized.
    auto states = load_window_states(file);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states["main"].width, 800);
    EXPECT_FALSE(states["main"].x.has_value());
    EXPECT_FALSE(states["main"].maximized);
}
