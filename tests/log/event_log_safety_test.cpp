// The log file as something outside the program may leave it: a symbolic link in its place,
// a disk that fills up.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "log_test_util.h"
#include "velmora/log/event_log.h"

namespace velmora::log {
namespace {

using json = nlohmann::json;
using test::read_file;
using test::read_lines;
using test::TempDir;
using test::write_file;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every line of the file is one whole record ending in a line feed.
void expect_whole_lines(const std::filesystem::path& file) {
    const std::string text = read_file(file);
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << "the file ends inside a record";
    }
    for (const auto& line : read_lines(file)) {
        const auto record = json::parse(line, nullptr, false);
        EXPECT_FALSE(record.is_discarded()) << "a broken line: " << line.substr(0, 80);
    }
}

TEST(EventLogLinks, ALinkInPlaceOfTheLogIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case c : {Case{"link to a file", true}, Case{"link to nothing", false}}) {
        TempDir dir;
        const auto logs = dir.path() / "logs";
        std::filesystem::create_directories(logs);
        const auto target = dir.path() / "elsewhere";
        if (c.target_exists) write_file(target, "keep\n");
        std::filesystem::create_symlink(target, logs / "current.jsonl");

        auto log = make_event_log(logs);
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) write_log_line(*log, "sys", "app_start", {}, {}, nullptr);
        const std::string said = ::testing::internal::GetCapturedStderr();

        EXPECT_TRUE(std::filesystem::is_symlink(logs / "current.jsonl")) << c.name;
        if (c.target_exists) {
            EXPECT_EQ(read_file(target), "keep\n") << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
        }
        EXPECT_EQ(count_of(said, "symbolic link"), 1u) << c.name << ": " << said;
        EXPECT_NE(said.find("current.jsonl"), std::string::npos) << said;
        EXPECT_EQ(log_tail(*log, 4096), "") << c.name;
    }
}

TEST(EventLogLinks, ALinkAsTheOlderGenerationIsNeitherReadNorWrittenThrough) {
    TempDir dir;
    const auto logs = dir.path() / "logs";
    std::filesystem::create_directories(logs);
    const auto secret = dir.path() / "id_ed25519";
    write_file(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    std::filesystem::create_symlink(secret, logs / "prev.jsonl");

    auto log = make_event_log(logs);
    write_log_line(*log, "sys", "app_start", {}, {}, nullptr);
    // The tail goes into feedback reports: another file's content must never be in it.
    const std::string tail = log_tail(*log, 1 << 20);
    EXPECT_EQ(tail.find("PRIVATE KEY"), std::string::npos) << tail;
    EXPECT_NE(tail.find("app_start"), std::string::npos) << tail;

    // A rotation replaces the link itself; the file it pointed to stays as it was.
    write_log_line(*log, "sys", "big", {}, {}, std::string(max_log_file_bytes, 'x'));
    write_log_line(*log, "sys", "after", {}, {}, nullptr);
    EXPECT_EQ(read_file(secret), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    EXPECT_FALSE(std::filesystem::is_symlink(logs / "prev.jsonl"));
}

// A small tmpfs mounted over a scratch folder for one test, in a mount namespace of this
// process where that can be had, so a failed test leaves no mount behind on the machine.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, const char* size) : at_(at) {
        if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
        else why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

TEST(EventLogFullDisk, EveryLineStaysWholeAndTheNextRecordAfterRoomIsMadeToo) {
    TempDir dir;
    const auto disk = dir.path() / "disk";
    std::filesystem::create_directories(disk);
    SmallDisk small(disk, "32k");
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.why();

    // Room made later by removing this filler.
    write_file(disk / "filler", std::string(8192, 'f'));
    auto log = make_event_log(disk / "logs");
    // Records of about 700 bytes do not fit the pages of the disk evenly, so the last one
    // that starts is written only in part before the disk is full.
    for (int i = 0; i < 60; ++i)
        write_log_line(*log, "ui", "fill", {}, {}, json{{"i", i}, {"pad", std::string(650, 'p')}});
    const auto current = disk / "logs" / "current.jsonl";
    ASSERT_LT(read_lines(current).size(), 60u) << "the disk never filled up";
    expect_whole_lines(current);

    std::filesystem::remove(disk / "filler");
    write_log_line(*log, "sys", "after", {}, {}, json{{"room", true}});
    expect_whole_lines(current);
    const auto lines = read_lines(current);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json::parse(lines.back()).value("ev", ""), "after");
}

}  // namespace
}  // namespace velmora::log
