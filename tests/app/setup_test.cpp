/*
 * Runs prepare_app_state against real folders in a scratch directory and checks what it leaves on
 * disk, in the log and in the returned state. inputs_for builds a complete set of inputs, so a
 * case changes just the field it is about, and records reads the log back as JSON. LockHolder
 * provides a lock held by another live process. Cases that touch process-wide state, such as the
 * working directory or the terminate handler, run in a forked child and report through its exit
 * status and the files it leaves.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "scratch_dir.h"
#include "velmora/app/app_state.h"
#include "velmora/app/setup.h"
#include "velmora/platform/file_lock.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using velmora::testing::read_file;
using velmora::testing::ScratchDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in the file when this returns. A missing parent folder is not created.
void spill(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Expects one JSON document per line. A blank or half-written line makes json::parse throw, so a
// damaged log fails the test instead of being skipped.
std::vector<json> records(const fs::path& data_dir) {
    std::vector<json> out;
    std::istringstream in(read_file(data_dir / "logs" / "current.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

// The default folder fails on purpose: a set-up that ignored the override would fail here instead
// of writing to a real user folder. The fixed CPU count keeps the start record independent of the
// machine.
SetupInputs inputs_for(const fs::path& data_dir, const fs::path& edit_base) {
    SetupInputs inputs;
    inputs.data_dir_override = data_dir;
    inputs.default_data_dir = [] { return ErrorOr<fs::path>(fail("no default in tests")); };
    inputs.edit_base = edit_base;
    inputs.cpus = 3;
    return inputs;
}

// A child process that holds the lock file at `path` until the returned pipe is closed.
struct LockHolder {
    pid_t pid = -1;
    // Write end of the release pipe. The child blocks reading the other end, and closing this one
    // ends that read.
    int release_fd = -1;

    // Returns only after the child has reported that it has the lock, so a set-up started
    // afterwards is sure to find it held.
    explicit LockHolder(const fs::path& path) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The lock object stays in scope across the blocking read below, which is what keeps
            // it held until the parent lets go.
            auto lock = platform::FileLock::acquire(path);
            char c = lock ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            // Ends the child here; falling through would let it carry on with the parent's test.
            // _Exit also skips the exit handlers inherited from the test process.
            std::_Exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char c = 0;
        // The parent has closed its own copy of the write end, so a child that dies early gives
        // end of file (0 bytes) and an error here, not a hang.
        if (::read(ready[0], &c, 1) != 1 || c != 'y') throw std::runtime_error("lock holder failed");
        ::close(ready[0]);
        release_fd = release[1];
    }
    // Closing must come before waiting: the child ends only once its read returns, so the reverse
    // order would block forever.
    ~LockHolder() {
        ::close(release_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST(Setup, StaleEditFolders) {
    ScratchDir scratch;
    const auto tmp = scratch.path() / "tmp";
    fs::create_directories(tmp);

    struct Entry {
        std::string name;
        enum Kind { folder, locked_folder, stale_lock_folder, file, link, foreign } kind;
        bool stays;
    };
    const std::vector<Entry> entries = {
        {"velmora-edit-111", Entry::folder, false},             // no ".lock": removed
        {"velmora-edit-222", Entry::locked_folder, true},       // lock held by a live process
        {"velmora-edit-333", Entry::stale_lock_folder, false},  // lock nobody holds: removed
        {"velmora-edit-file", Entry::file, true},               // a plain file stays
        {"Velmora-Edit-444", Entry::folder, true},              // other letter case: not ours
        {"velmora-edit-link", Entry::link, true},               // a link is not followed or removed
        {"velmora-edit-\xff", Entry::folder, true},             // not valid Unicode
        {"velmora-edi-555", Entry::folder, true},               // prefix not complete
        {"velmora-edit-theirs", Entry::foreign, true},          // another account's: not ours to use or remove
    };
    // Declared outside the loop so that the lock outlives the set-up and the checks, and after
    // scratch so that the child has ended before the scratch folder object is destroyed.
    std::optional<LockHolder> holder;
    const auto link_target = scratch.path() / "target";
    fs::create_directories(link_target);
    spill(link_target / "keep", "k");
    for (const auto& e : entries) {
        const auto path = tmp / e.name;
        switch (e.kind) {
            case Entry::file: spill(path, "plain"); break;
            case Entry::link: fs::create_directory_symlink(link_target, path); break;
            case Entry::foreign:
                fs::create_directories(path);
                if (::geteuid() == 0) {
                    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                }
                break;
            default:
                // The folders have nested content, so removing one takes a recursive delete.
                fs::create_directories(path / "tab-1");
                spill(path / "tab-1" / "copy.txt", "content");
                // Has the same ".lock" file name as the locked folder but no holder, so the lock's
                // state, not the file's presence, has to decide.
                if (e.kind == Entry::stale_lock_folder) spill(path / ".lock", "");
                if (e.kind == Entry::locked_folder) holder.emplace(path / ".lock");
        }
    }
    auto state = prepare_app_state(inputs_for(scratch.path() / "data", tmp));
    ASSERT_TRUE(state) << state.error().message;
    for (const auto& e : entries) {
        // symlink_status looks at the entry itself; a plain exists would follow the link and
        // report on its target.
        EXPECT_EQ(fs::exists(fs::symlink_status(tmp / e.name)), e.stays) << e.name;
    }
    // Would be gone if the clean-up had followed the link and emptied the target, even with the
    // link still in place.
    EXPECT_TRUE(fs::exists(link_target / "keep"));

    // This run's folder is new, with a name of its own, and its lock is held.
    const auto own = (*state)->edit_dir;
    EXPECT_EQ(own.parent_path(), tmp);
    EXPECT_TRUE(own.filename().string().starts_with("velmora-edit-"));
    for (const auto& e : entries) EXPECT_NE(own.filename(), e.name);
    EXPECT_EQ(*(*state)->private_edit_dir(), own);
    EXPECT_TRUE((*state)->holds_edit_lock());
    EXPECT_EQ(platform::probe_lock(own / ".lock"), platform::LockState::held);
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner, none
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Release: the lock is let go and the folder removed with its content.
    state->reset();
    EXPECT_FALSE(fs::exists(own));
}

// Two levels are missing here, "missing" and "cache", so parents have to be created as well.
TEST(Setup, AMissingEditBaseIsMade) {
    ScratchDir scratch;
    auto state = prepare_app_state(inputs_for(scratch.path() / "data", scratch.path() / "missing" / "cache"));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->edit_dir.parent_path(), scratch.path() / "missing" / "cache");
    EXPECT_TRUE((*state)->holds_edit_lock());
}

// Without a place of this user's own for the copies the program still starts; remote
// editing then fails with the reason, and nothing is made, locked or removed anywhere.
TEST(Setup, WithoutAPrivateEditBaseTheReasonIsRecorded) {
    ScratchDir scratch;
    // The two cases separate the two conditions: 0777 is the user's own folder but writable by
    // others, while 0755 is closed to others and fails on ownership alone.
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign;
    } cases[] = {{"writable by all", 0777, false}, {"another account's", 0755, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a folder to another account needs root, so without it this case is passed over.
        if (c.foreign && ::geteuid() != 0) continue;
        const auto base = scratch.path() / (c.foreign ? "theirs" : "open");
        // By its name and its lack of a ".lock" this would be removed as stale in a private base,
        // so its survival shows that the clean-up did not run here.
        fs::create_directories(base / "velmora-edit-old");
        ::chmod(base.c_str(), c.mode);
        if (c.foreign) {
            ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
        }
        auto state = prepare_app_state(inputs_for(scratch.path() / "data", base));
        ASSERT_TRUE(state);
        EXPECT_TRUE((*state)->edit_dir.empty());
        EXPECT_FALSE((*state)->holds_edit_lock());
        auto reason = (*state)->private_edit_dir();
        ASSERT_FALSE(reason);
        EXPECT_EQ(reason.error().message, "Für Bearbeitungskopien gibt es keinen privaten Ordner: " + base.string() +
                                              " gehört einem anderen Benutzer oder ist für andere beschreibbar.");
        state->reset();
        // Listed after the release, so the comparison covers both the set-up and the tear-down: no
        // new folder, no lock file, and the old folder still there.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(base)) left.push_back(e.path());
        EXPECT_EQ(left, std::vector<fs::path>{base / "velmora-edit-old"});
    }
    // No home folder and no runtime folder: the base itself is unknown.
    auto inputs = inputs_for(scratch.path() / "data", {});
    // edit_base holds either a path or an error; here the error's text takes the place of the
    // reason after the same fixed prefix.
    inputs.edit_base = fail("Der Benutzerordner ist nicht bekannt.");
    auto state = prepare_app_state(inputs);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->private_edit_dir().error().message,
              "Für Bearbeitungskopien gibt es keinen privaten Ordner: Der Benutzerordner ist nicht bekannt.");
}

// Each block is its own scope, so its state is released before the next block sets up again in the
// same edit base.
TEST(Setup, DataFolderCases) {
    ScratchDir scratch;
    {
        // Existing: used unchanged, nothing added to its name.
        const auto data = scratch.path() / "existing";
        fs::create_directories(data);
        auto state = prepare_app_state(inputs_for(data, scratch.path() / "tmp"));
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)->data_dir, data);
        EXPECT_TRUE(fs::is_directory(data / "logs"));
    }
    {
        // Missing parents are created.
        const auto data = scratch.path() / "a" / "b" / "c";
        auto state = prepare_app_state(inputs_for(data, scratch.path() / "tmp"));
        ASSERT_TRUE(state);
        EXPECT_TRUE(fs::is_directory(data / "logs"));
    }
    {
        // Below a plain file: the set-up fails with the system's text.
        spill(scratch.path() / "file", "x");
        auto state = prepare_app_state(inputs_for(scratch.path() / "file" / "data", scratch.path() / "tmp"));
        ASSERT_FALSE(state);
        // Checks for the operating system's error suffix without tying the test to a particular
        // number.
        EXPECT_NE(state.error().message.find("(os error "), std::string::npos) << state.error().message;
    }
    {
        // No override: the default folder, and its failure is the set-up's failure.
        auto inputs = inputs_for({}, scratch.path() / "tmp");
        // An empty path still counts as an override, so it has to be cleared for the default to be
        // asked.
        inputs.data_dir_override.reset();
        auto failed = prepare_app_state(inputs);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "no default in tests");
        inputs.default_data_dir = [&] { return ErrorOr<fs::path>(scratch.path() / "default" / "app.velmora.desktop"); };
        auto state = prepare_app_state(inputs);
        ASSERT_TRUE(state);
        EXPECT_TRUE(fs::is_directory(scratch.path() / "default" / "app.velmora.desktop" / "logs"));
    }
}

// Forked because chdir would move the whole test process. The child exits with 0 when the log
// exists, 1 when the set-up failed or the log is missing, and 2 when chdir failed.
TEST(Setup, EmptyDataFolderMeansTheWorkingFolder) {
    ScratchDir scratch;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(scratch.path().c_str()) != 0) std::_Exit(2);
        auto state = prepare_app_state(inputs_for(fs::path(), scratch.path() / "tmp"));
        std::_Exit(state && fs::exists("logs/current.jsonl") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child checked a relative path; the absolute one proves that the log landed in the
    // scratch folder.
    EXPECT_TRUE(fs::exists(scratch.path() / "logs" / "current.jsonl"));
}

TEST(Setup, StartRecordIsFirst) {
    ScratchDir scratch;
    // A count of 3 is recorded as 3, while 0 is recorded as 1, so the log never claims a machine
    // without processors.
    for (const unsigned cpus : {3u, 0u}) {
        const auto data = scratch.path() / ("data" + std::to_string(cpus));
        auto inputs = inputs_for(data, scratch.path() / "tmp");
        inputs.cpus = cpus;
        auto state = prepare_app_state(inputs);
        ASSERT_TRUE(state);
        const auto recs = records(data);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0]["seq"], 1);
        EXPECT_EQ(recs[0]["cat"], "sys");
        EXPECT_EQ(recs[0]["ev"], "app_start");
        EXPECT_EQ(recs[0]["data"],
                  (json{{"arch", "x86_64"}, {"cpus", cpus == 0 ? 1 : cpus}, {"os", "linux"}, {"version", "0.21.1"}}));
        EXPECT_TRUE((*state)->log);
    }
    // The record's keys come out in byte order.
    const auto line = read_file(scratch.path() / "data3" / "logs" / "current.jsonl");
    // Checked on the raw text, because comparing parsed JSON objects ignores the order of keys.
    // The pattern stops after "ts": since the time differs from run to run.
    EXPECT_NE(
        line.find(
            R"({"cat":"sys","data":{"arch":"x86_64","cpus":3,"os":"linux","version":"0.21.1"},"ev":"app_start","seq":1,"ts":)"),
        std::string::npos)
        << line;
}

TEST(Setup, FatalErrorAfterSetupIsRecordedInTheFirstLog) {
    ScratchDir scratch;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A fresh process: the log slot and the handler are set once per process.
        ::execl(VELMORA_SETUP_CRASH_HELPER, VELMORA_SETUP_CRASH_HELPER, scratch.path().c_str(),
                static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 differs from the helper's own codes 2, 3 and 7.
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 7 comes from the handler the helper installed before the set-up, so the set-up's handler
    // must pass control on to the earlier one after recording.
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The log slot keeps the first log of the process.
    const auto first = records(scratch.path() / "first");
    // The start record and the crash; the second log below holds just its start record.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1]["ev"], "native_panic");
    EXPECT_EQ(first[1]["data"], (json{{"location", "unbekannt"}, {"message", "Absturz im Hintergrund"}}));
    EXPECT_EQ(records(scratch.path() / "second").size(), 1u);
}

// cancel_flag creates the flag on the first request for an id and returns the same one afterwards,
// so the order of cancel and transfer start does not matter.
TEST(AppState, CancelFlagIsCreatedUnsetAndShared) {
    ScratchDir scratch;
    auto state = prepare_app_state(inputs_for(scratch.path() / "data", scratch.path() / "tmp"));
    ASSERT_TRUE(state);
    auto early = cancel_flag(**state, 7);
    EXPECT_FALSE(early->load());
    early->store(true);  // a cancel that arrives before the transfer starts
    auto later = cancel_flag(**state, 7);
    // Compares the pointers: both calls must give the same flag object, not two with equal values.
    EXPECT_EQ(early, later);
    EXPECT_TRUE(later->load());
    EXPECT_FALSE(cancel_flag(**state, 8)->load());
    // fetch_add returns the value before the addition, so the first tunnel id is 1. Connection ids
    // are counted separately and also start at 1.
    EXPECT_EQ((*state)->next_tunnel_id.fetch_add(1), 1u);
    EXPECT_EQ((*state)->connections->take_id(), 1u);
}

}  // namespace
}  // namespace velmora::app
