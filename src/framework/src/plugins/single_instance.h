#pragma once
// The single-instance guard. The first copy owns a per-user name derived from the
// application identifier: the Unix socket "<identifier>.instance" in $XDG_RUNTIME_DIR (held
// with a flock on its ".lock" sibling), or, without a runtime folder, an abstract socket
// named after the identifier and the user id. A later copy connects, hands over its argument
// list and working folder as one JSON object, waits for the owner's acknowledgement and then
// ends with status 0. Connections from other users are refused on both sides.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.h"

namespace velmora::framework::plugins {

class SingleInstance {
public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Owner: a guard that receives later starts. Handed over: nullptr (the caller ends
    // the process with status 0). Failure: the name could be neither owned nor reached.
    static ErrorOr<std::unique_ptr<SingleInstance>> acquire(std::string_view identifier);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts accepting hand-overs on the GLib default main context; `handler` runs there (the
    // UI thread) once per later start.
    void listen(Handler handler);

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// This process's argument list (from /proc/self/cmdline) and working folder.
std::vector<std::string> own_arguments();
std::string own_working_folder();

}  // namespace velmora::framework::plugins
