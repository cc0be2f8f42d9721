#pragma once
// The login user's own ~/.ssh/authorized_keys, for the servers that have no setting for
// another file (Dropbear, tinysshd).
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <velmora/base/fd.h>

#include "loopback_server.h"
#include "scratch_dir.h"
#include "sshd_fixture.h"

namespace velmora::testing {

// The user's ~/.ssh/authorized_keys, changed under an exclusive lock: `edit` gets the
// lines and returns the new ones. Dropbear and tinysshd read the file at every login without a
// lock, and their tests run in parallel, so the new content goes to a sibling that is moved
// over the file: a login always reads a whole list, never one cut short mid-write.
template <typename Edit>
inline bool edit_user_authorized_keys(Edit edit) {
    const std::string name = LoopbackServer::user();
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return false;
    const std::filesystem::path ssh = std::filesystem::path(pw->pw_dir) / ".ssh";
    std::error_code ec;
    std::filesystem::create_directories(ssh, ec);
    ::chown(ssh.c_str(), pw->pw_uid, pw->pw_gid);
    ::chmod(ssh.c_str(), 0700);
    const auto file = ssh / "authorized_keys";
    velmora::Fd lock(::open((ssh / ".authorized_keys.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return false;
    ::flock(lock.get(), LOCK_EX);
    std::vector<std::string> lines;
    {
        std::istringstream in(std::filesystem::exists(file) ? read_file(file) : std::string());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    lines = edit(std::move(lines));
    std::string text;
    for (auto& l : lines) text += l + "\n";
    const auto staged = ssh / ("authorized_keys." + std::to_string(::getpid()) + ".tmp");
    bool ok = false;
    {
        velmora::Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ok = out && ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             ::fchown(out.get(), pw->pw_uid, pw->pw_gid) == 0;
    }
    ok = ok && ::rename(staged.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(staged.c_str());
    ::flock(lock.get(), LOCK_UN);
    return ok;
}

// Adds the public key in `pub` to the user's list and returns its line, to take out again
// with `remove_user_authorized_keys`.
inline std::string add_user_authorized_key(const std::filesystem::path& pub) {
    std::string line = read_file(pub);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    edit_user_authorized_keys([&](std::vector<std::string> lines) {
        lines.push_back(line);
        return lines;
    });
    return line;
}

// Takes `added` out of the user's list and forgets them.
inline void remove_user_authorized_keys(std::vector<std::string>& added) {
    if (added.empty()) return;
    edit_user_authorized_keys([&](std::vector<std::string> lines) {
        std::erase_if(lines,
                      [&](const std::string& l) { return std::find(added.begin(), added.end(), l) != added.end(); });
        return lines;
    });
    added.clear();
}

}  // namespace velmora::testing
