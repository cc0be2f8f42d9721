#pragma once
// Small helpers of the key tests: a fresh folder, a child process with captured output,
// a scoped environment variable and whole-file reads and writes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace velmora::keys::testing {

class TempDir : public velmora::testing::ScratchDir {
public:
    TempDir() : ScratchDir("velmora-keys") {}
    std::filesystem::path operator/(const std::string& name) const { return path() / name; }
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};
// Runs argv[0] (searched in PATH) with the arguments, standard input from `input`.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {});

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& text);
std::string trim(std::string text);

}  // namespace velmora::keys::testing
