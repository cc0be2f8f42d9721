#pragma once
// What a test needs to log in to a fixture sshd as its key user: the host entry the page sends to
// ssh_connect, a known_hosts folder of the program's own (VELMORA_SSH_DIR, so the first connect
// meets an unknown host), and the key user's ownership of what the test puts in the served folder.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sshd_fixture.h"

namespace velmora::testing {

inline nlohmann::json fixture_host(const SshdServer& sshd, const std::filesystem::path& key) {
    return {{"name", "fixture"},
            {"address", "127.0.0.1"},
            {"port", sshd.port()},
            {"user", SshdServer::key_user()},
            {"key_path", key.string()}};
}

inline std::filesystem::path client_ssh_dir(const SshdServer& sshd) {
    auto dir = sshd.dir() / "client-ssh";
    std::filesystem::create_directories(dir);
    return dir;
}

// `p` and, for a folder, everything below it become the key user's; links are not followed.
inline void give_to_key_user(const std::filesystem::path& p) {
    auto* pw = ::getpwnam(SshdServer::key_user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(p))) return;
    for (auto& e : std::filesystem::recursive_directory_iterator(p))
        ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
}

}  // namespace velmora::testing
