#pragma once
// What the tests that drive the program itself in the real window share: the page's palette
// and positions inside its 1100 x 700 window, waiting on a condition, reading the program's
// event log, and starting the program with its data in a folder of the test.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_dir.h"
#include "window_test_env.h"

namespace velmora::test::road {

// The page's palette: the sidebar's background, and the green of main buttons and of a
// connected status dot. Behind a modal dialog's backdrop neither shows in its exact colour.
inline constexpr std::uint32_t side_colour = 0x10151c;
inline constexpr std::uint32_t green_colour = 0x4ade80;

// Positions inside the window, from the page's layout: a 250 px sidebar whose search field
// sits below the 40 px brand strip; a 40 px title strip with the window buttons (46 px each)
// at its right end; a 39 px pane head above the terminal, which keeps 12 px at the top and
// 16 px at the left free.
inline constexpr int search_x = 125, search_y = 63;
inline constexpr int close_x = 1100 - 23, close_y = 20;
inline constexpr int term_left = 251 + 16 + 2, term_top = 40 + 39 + 12 + 2;

// Waits for `cond`, looking again every `step` until `guard` has passed.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds guard = std::chrono::seconds(90),
                     std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

// The program's event log so far, as text and as its parsed records.
inline std::string log_text(const std::filesystem::path& data_dir) {
    return velmora::testing::read_file(data_dir / "logs" / "current.jsonl");
}
inline std::vector<nlohmann::json> log_records(const std::filesystem::path& data_dir) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(log_text(data_dir));
    for (std::string line; std::getline(lines, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

// The environment for the program itself with its data in `data_dir` and `extra` set.
// Its update endpoint is built in; should an update check run, its HTTP client (libcurl,
// which honours these variables) goes to a closed loopback port instead of outside.
// Loopback addresses stay direct (no_proxy, set by TempHome).
inline std::vector<std::string> program_environment(const TempHome& home, const std::filesystem::path& data_dir,
                                                    std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"VELMORA_DATA_DIR=" + data_dir.string(), "https_proxy=http://127.0.0.1:9",
                                 "HTTPS_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9"});
    return home.environment(extra);
}

}  // namespace velmora::test::road
