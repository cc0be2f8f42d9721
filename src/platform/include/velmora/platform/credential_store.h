#pragma once
// The desktop credential store (Secret Service through libsecret): one secret per account
// under the service "Velmora". Calls block until the service answers. When no Secret
// Service answers, every call fails and the caller keeps secrets in memory only; nothing
// is ever written to disk in the clear by this program.
#include <memory>
#include <string>
#include <string_view>

#include "velmora/base/error.h"

namespace velmora::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // True when a Secret Service answers right now.
    virtual bool available() = 0;
    // The stored secret of `account`; a missing entry is an error too.
    virtual ErrorOr<std::string> read(std::string_view account) = 0;
    // Stores (or replaces) the secret of `account`.
    virtual ErrorOr<void> write(std::string_view account, std::string_view secret) = 0;
    // Deletes the entry of `account`; a missing entry is not an error.
    virtual ErrorOr<void> remove(std::string_view account) = 0;
};

// The Secret Service store of the session bus, service name "Velmora".
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace velmora::platform
