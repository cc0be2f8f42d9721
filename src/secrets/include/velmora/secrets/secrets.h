#pragma once
// Remembered passphrases and passwords: the names a host is known by (its secret account
// and its log pseudonym), the in-memory table for the life of the process, and the
// credential-store entries that outlive it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/credential_store.h"
#include "velmora/base/host_records.h"
#include <velmora/base/texts.h>

namespace velmora::secrets {

// The host's key_path as stored when not empty, else "user@address:port".
std::string secret_account(const Host& host);

// "host#" and eight lower-case hex digits: the first four bytes of a SHA-256 over a fixed
// program salt, user, "@", address, ":" and the port as two bytes, low byte first.
std::string host_ref(const Host& host);

// The reason a secret was not stored when no Secret Service answers.
inline constexpr const char* kNoSecretService = texts::kNoSecretService.c_str();

// The `secrets` table of the application state plus the credential store. The lock is
// held only for one lookup, insertion or removal, never across a credential-store call.
// Secrets leaving the table are overwritten before their memory is released.
class Secrets {
public:
    // `store` may be null: then only memory is used.
    explicit Secrets(std::shared_ptr<platform::CredentialStore> store);
    ~Secrets();
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;

    // The secret remembered in memory for `account`.
    std::optional<std::string> in_memory(const std::string& account) const;
    // The secret of the credential-store entry; any store failure gives nothing.
    std::optional<std::string> in_store(const std::string& account) const;
    // Memory first, then the credential store (the order a connect uses).
    std::optional<std::string> lookup(const std::string& account) const;

    // What a connect's lookup found: the secret, or else, when the credential store did not
    // answer in time, the reason to tell the user (a store that answers "none" or refuses
    // is not worth a word: that is the ordinary case without a keyring).
    struct Found {
        std::optional<std::string> secret;
        std::optional<std::string> unread;
    };
    Found find(const std::string& account) const;

    // After a successful login: writes the store entry when `persist`, then inserts or
    // replaces the memory entry whatever the store said. Fails with the store's text when
    // `persist` was asked and the store did not take the secret (kNoSecretService, or the
    // store's own text such as a locked keyring's), so that the user can be told.
    ErrorOr<void> remember(const std::string& account, const std::string& secret, bool persist);

    // `forget_secret`: drops the memory entry and deletes the store entry; never fails.
    void forget(const std::string& account);

    // True when memory or the credential store holds a secret for `account`.
    bool saved(const std::string& account) const;

private:
    std::shared_ptr<platform::CredentialStore> store_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> memory_;
};

// Command body of `secret_saved`.
bool secret_saved(const Secrets& secrets, const Host& host);

// Command body of `secret_forget`: forgets the host's account unless a host of `keep`
// has the same account.
void secret_forget(Secrets& secrets, const Host& host, const std::vector<Host>& keep);

}  // namespace velmora::secrets
