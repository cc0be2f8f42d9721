// Environment variables set for one test's scope and put back as they were at its end. Set
// them before the code under test starts threads of its own: the environment is shared by
// the whole process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

class ScopedEnv {
public:
    // Each pair sets a variable; a value of nullopt removes it.
    explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The proxy settings of the environment, all pointing at `proxy` (plain http and https
// alike), with `no_proxy` as the user's own exceptions.
inline std::vector<std::pair<std::string, std::optional<std::string>>> proxy_env(const std::string& proxy,
                                                                                 const std::string& no_proxy) {
    return {{"http_proxy", proxy}, {"https_proxy", proxy}, {"HTTPS_PROXY", proxy},    {"all_proxy", proxy},
            {"ALL_PROXY", proxy},  {"no_proxy", no_proxy}, {"NO_PROXY", std::nullopt}};
}

}  // namespace velmora::testing
