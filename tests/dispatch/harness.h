#pragma once
// Drives the real dispatcher with a real AppState over a temporary data folder and a real
// runtime; calls are answered through a Reply whose answers are counted.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/app/app_state.h"
#include "velmora/app/dispatcher.h"
#include "velmora/base/runtime.h"
#include "scratch_dir.h"

namespace velmora::test {

// What a channel received, in order.
class RecordingChannel : public Channel {
public:
    void send(const nlohmann::ordered_json& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message);
    }
    void send_bytes(std::span<const std::byte>) override {}
    std::mutex mutex;
    std::vector<nlohmann::json> messages;
};

struct Answer {
    bool ok = false;
    nlohmann::json value;
};

// The answers of one call; wait() blocks until the first arrives.
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> answers;
    Answer wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !answers.empty(); });
        return answers.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
};

class Harness {
public:
    Harness();
    ~Harness();

    // Starts a call; `handled` tells whether the dispatcher took it.
    std::shared_ptr<Pending> start(const std::string& name, std::variant<nlohmann::json, framework::RawBody> payload,
                                   bool* handled = nullptr);
    std::shared_ptr<Pending> start(const std::string& name, nlohmann::json args, bool* handled = nullptr);
    // Starts a call and waits for its answer.
    Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object());

    // Waits until every task posted so far has run.
    void drain();

    velmora::testing::ScratchDir scratch{"velmora-dispatch"};
    std::filesystem::path root = scratch.path();
    std::shared_ptr<app::AppState> state;
    std::unique_ptr<Runtime> runtime;
    app::Dispatcher dispatcher;
    std::map<std::uint32_t, std::shared_ptr<RecordingChannel>> channels;
};

}  // namespace velmora::test

namespace velmora::test {
// Every test of this program runs with a stand-in "xdg-open" first on PATH, which appends
// its arguments, one line per start, to this file instead of opening anything.
std::filesystem::path desktop_log();
// The SSH folder (VELMORA_SSH_DIR) every test of this program uses.
std::filesystem::path ssh_folder();
}  // namespace velmora::test
