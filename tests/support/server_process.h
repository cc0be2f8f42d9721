#pragma once
// Starting a test server (sshd, dropbear) as a child process on loopback.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
std::uint16_t free_loopback_port();

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_accepts(std::uint16_t port);

// Starts argv (argv[0] an absolute path) in a process group of its own, standard input
// from /dev/null and standard output and error into `log`, and waits until it accepts on
// 127.0.0.1:port. Returns its pid; on failure -1 with `error` set to "<name> exited: <log>"
// or "<name> did not start listening" (name: the base name of argv[0]).
pid_t start_listening_server(const std::vector<std::string>& argv, const std::filesystem::path& log, std::uint16_t port,
                             std::string& error);

// Stops such a server with its whole process group (the listener and the sessions it
// started): SIGTERM, up to 5 s, then SIGKILL. Sets `pid` to -1; nothing when it is not above 0.
void stop_listening_server(pid_t& pid);

// A new key pair made by ssh-keygen in `dir` under `name` (an old pair of that name is
// replaced); returns the private key's path.
std::filesystem::path make_key_pair(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& passphrase, const std::string& type, const std::string& comment);

// The fingerprint of a public key file as `ssh-keygen -lf` prints it ("SHA256:...").
std::string key_fingerprint(const std::filesystem::path& public_key);

}  // namespace velmora::testing
