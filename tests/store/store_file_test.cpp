// The store commands over a real data folder: defaults, refusals that leave the file as it
// was, setting an unreadable file aside, and failed saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmora/store/store.h"
#include "velmora/store/value_read.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::store;

// GoogleTest builds a new fixture object for each test, so each starts in a scratch folder of its
// own. write() puts raw bytes into store.json without going through store_save, which is how the
// tests plant files the store would not produce itself.
class StoreFile : public ::testing::Test {
protected:
    void write(const std::string& text) {
        std::ofstream out(dir_ / "store.json", std::ios::binary);
        out << text;
    }
    std::string read() { return velmora::testing::read_file(dir_ / "store.json"); }
    // Directory iteration has no defined order, hence the sort. The whole folder is listed, so a
    // leftover temporary file shows up too.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string path_text() { return (dir_ / "store.json").string(); }

    velmora::testing::ScratchDir scratch_{"velmora-store-test"};
    // Members are initialised in declaration order, so scratch_ has to stay above dir_.
    const fs::path dir_ = scratch_.path();
};

// Differs from Store{} in its host, tunnel and language, so a load that wrongly fell back to
// defaults could not compare equal to it.
Store sample() {
    Store s;
    Host h;
    h.name = "web";
    h.address = "127.0.0.1";
    h.port = 2200;
    h.user = "me";
    Tunnel t;
    t.listen_port = 8080;
    h.tunnels.push_back(t);
    s.hosts.push_back(h);
    s.settings.language = "en";
    return s;
}

// A missing file counts as a successful load, even below folders that do not exist, and neither
// load nor reset may create anything on the way.
TEST_F(StoreFile, MissingFileGivesDefaultsAndCreatesNothing) {
    auto s = store_load(dir_);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Store{});
    EXPECT_TRUE(store_reset(dir_));
    EXPECT_TRUE(names().empty());
    auto nested = store_load(dir_ / "missing" / "deeper");
    EXPECT_TRUE(nested);
}

TEST_F(StoreFile, SaveThenLoadRoundTrips) {
    ASSERT_TRUE(store_save(dir_, sample()));
    auto s = store_load(dir_);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, sample());
    EXPECT_EQ(read(), write_store_pretty(sample()));
    // Only store.json may remain; a temporary file left behind by the save would appear here.
    EXPECT_EQ(names(), (std::vector<std::string>{"store.json"}));
}

TEST_F(StoreFile, NewerVersionIsRefusedAndNeverOverwritten) {
    const std::string newer = R"({"version":2,"hosts":[],"settings":{}})";
    write(newer);
    auto loaded = store_load(dir_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, path_text() + " stammt von einer neueren Version.");
    // The store being saved is fine; the file already on disk causes the refusal. The save
    // therefore has to look at the existing file first, and it reports the same message as the
    // load.
    auto saved = store_save(dir_, sample());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, loaded.error().message);
    EXPECT_EQ(read(), newer);
}

TEST_F(StoreFile, ANewerStoreFromThePageIsNeverWritten) {
    ASSERT_TRUE(store_save(dir_, sample()));
    const auto before = read();
    Store newer = sample();
    // Here the file on disk loads and the argument itself is too new, so the message names no
    // path. The old content must survive.
    newer.version = 5;
    auto saved = store_save(dir_, newer);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Die Daten stammen von einer neueren Version und wurden nicht gespeichert.");
    EXPECT_EQ(read(), before);
}

TEST_F(StoreFile, DamagedFileIsNeverOverwritten) {
    write("{\"hosts\":[{\"name\":\"a\"}]}");
    auto loaded = store_load(dir_);
    ASSERT_FALSE(loaded);
    // Column 22 is the closing brace of the host object, the point at which it is certain that no
    // address follows.
    EXPECT_EQ(loaded.error().message,
              path_text() + " ist beschädigt und wurde nicht verändert: missing field `address` at line 1 column 22");
    EXPECT_FALSE(store_save(dir_, sample()));
    EXPECT_EQ(read(), "{\"hosts\":[{\"name\":\"a\"}]}");
}

TEST_F(StoreFile, UnreadableFiles) {
    // A lone FF byte cannot occur in UTF-8, so the file is refused before its JSON matters.
    write("{\"settings\":{\"language\":\"\xff\"}}");
    auto bad_utf8 = store_load(dir_);
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().message, path_text() + " ist nicht lesbar: stream did not contain valid UTF-8");
    fs::remove(dir_ / "store.json");
    // A folder in the file's place makes reading fail with EISDIR, 21 on Linux. The save must fail
    // as well and leave the folder standing.
    fs::create_directory(dir_ / "store.json");
    auto folder = store_load(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, path_text() + " ist nicht lesbar: Is a directory (os error 21)");
    EXPECT_FALSE(store_save(dir_, sample()));
    EXPECT_TRUE(fs::is_directory(dir_ / "store.json"));
}

// Two resets in quick succession must choose different names, or the second would replace the
// first copy.
TEST_F(StoreFile, ResetSetsAsideAndKeepsEarlierCopies) {
    write("{");
    ASSERT_TRUE(store_reset(dir_));
    write("[1,");
    ASSERT_TRUE(store_reset(dir_));
    auto entries = names();
    // Two entries also prove that store.json itself is gone, which is why the load below gives
    // defaults and the save works again.
    ASSERT_EQ(entries.size(), 2u);
    std::vector<std::string> contents;
    for (auto& n : entries) {
        EXPECT_TRUE(n.starts_with("store.kaputt-")) << n;
        EXPECT_TRUE(n.ends_with(".json")) << n;
        contents.push_back(velmora::testing::read_file(dir_ / n));
    }
    std::sort(contents.begin(), contents.end());
    // "[" (0x5B) sorts before "{" (0x7B), so this order does not depend on which file was set
    // aside first.
    EXPECT_EQ(contents, (std::vector<std::string>{"[1,", "{"}));
    auto loaded = store_load(dir_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, Store{});
    EXPECT_TRUE(store_save(dir_, sample()));
}

// Reset moves a file aside only when it cannot be loaded; a readable store stays under its name.
TEST_F(StoreFile, ResetLeavesALoadableFileAlone) {
    ASSERT_TRUE(store_save(dir_, sample()));
    ASSERT_TRUE(store_reset(dir_));
    EXPECT_EQ(names(), (std::vector<std::string>{"store.json"}));
}

TEST_F(StoreFile, SaveFailsWhenTheTemporaryFileCannotBeMade) {
    ASSERT_TRUE(store_save(dir_, sample()));
    const auto before = read();
    // A folder named store.tmp blocks the temporary file, even for root, whom file permissions
    // would not stop. The save has to fail at that step, before store.json is touched.
    fs::create_directory(dir_ / "store.tmp");
    Store other;
    auto saved = store_save(dir_, other);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("Speichern fehlgeschlagen: ")) << saved.error().message;
    EXPECT_EQ(read(), before);
}

}  // namespace
