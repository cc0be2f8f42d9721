#pragma once
// A private D-Bus session (dbus-run-session) with gnome-keyring's Secret Service, unlocked
// with a test password, or with a Secret Service that never answers (a script that owns the
// service's name and never reads its connection); HOME and XDG_RUNTIME_DIR point into a
// fresh folder.
#include <string>
#include <sys/types.h>

#include "helpers.h"

namespace velmora::secrets::testing {

class KeyringSession {
public:
    enum class Service { gnome_keyring, silent };
    explicit KeyringSession(Service service = Service::gnome_keyring);
    ~KeyringSession();
    bool ready() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

private:
    keys::testing::TempDir dir_;
    pid_t session_pid_ = -1;
    pid_t silent_pid_ = -1;
    std::string failure_;
};

}  // namespace velmora::secrets::testing
