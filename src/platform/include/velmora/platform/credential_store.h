#pragma once
// The desktop credential store (Secret Service through libsecret): one secret per account
// under the service "Velmora". When no Secret Service answers, every call fails and the
// caller keeps secrets in memory only; nothing is ever written to disk in the clear by this
// program.
//
// A service that is there but does not answer (a hung keyring daemon, a bus that queues the
// call forever) must not hold up a connect: each call waits at most kSecretServiceWait for
// the service's answer and then fails as `silent`. The call runs on the store's own thread
// and is cancelled there; an answer that still comes is dropped, and a secret in it wiped.
// The one wait that is not the service's is a prompt the keyring shows (its unlock dialog):
// that is paced by the person typing, so the call waits for the prompt to be answered or
// dismissed, and the service's bound starts anew after it.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/base/error.h"

namespace velmora::platform {

inline constexpr std::chrono::milliseconds kSecretServiceWait{3000};

// Why a credential-store call gave no result: `absent` (no entry for the account),
// `refused` (the service answered with an error, or there is none: `message` says which)
// or `silent` (the service did not answer within kSecretServiceWait).
struct StoreError {
    enum class Kind { absent, refused, silent };
    Kind kind = Kind::refused;
    std::string message;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // True when a Secret Service answers right now.
    virtual bool available() = 0;
    // The stored secret of `account`; a missing entry is an error too.
    virtual StoreResult<std::string> read(std::string_view account) = 0;
    // Stores (or replaces) the secret of `account`.
    virtual StoreResult<void> write(std::string_view account, std::string_view secret) = 0;
    // Deletes the entry of `account`; a missing entry is not an error.
    virtual StoreResult<void> remove(std::string_view account) = 0;
};

// The Secret Service store of the session bus, service name "Velmora".
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace velmora::platform
