// A program that runs the set-up twice in a fresh process and then fails on a thread of its
// own with an exception nobody catches. Used by the set-up tests; argument: a scratch folder.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "velmora/app/setup.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path scratch(argv[1]);
    std::set_terminate([] { std::_Exit(7); });  // the handler in place before the set-up
    auto inputs = [&](const char* data) {
        velmora::app::SetupInputs in;
        in.data_dir_override = scratch / data;
        in.edit_base = scratch / "tmp";
        return in;
    };
    auto first = velmora::app::prepare_app_state(inputs("first"));
    auto second = velmora::app::prepare_app_state(inputs("second"));
    if (!first || !second) return 3;
    std::thread([] { throw std::runtime_error("Absturz im Hintergrund"); }).join();
    return 0;
}
