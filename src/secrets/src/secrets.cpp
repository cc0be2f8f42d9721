#include "velmora/secrets/secrets.h"

#include <openssl/crypto.h>

namespace velmora::secrets {
namespace {

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

Secrets::Secrets(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

Secrets::~Secrets() {
    for (auto& [account, secret] : memory_) wipe(secret);
}

std::optional<std::string> Secrets::in_memory(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = memory_.find(account);
    if (it == memory_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Secrets::in_store(const std::string& account) const {
    if (!store_) return std::nullopt;
    auto secret = store_->read(account);
    if (!secret) return std::nullopt;
    std::optional<std::string> out = *secret;
    wipe(*secret);
    return out;
}

std::optional<std::string> Secrets::lookup(const std::string& account) const { return find(account).secret; }

Secrets::Found Secrets::find(const std::string& account) const {
    Found found;
    found.secret = in_memory(account);
    if (found.secret || !store_) return found;
    auto secret = store_->read(account);
    if (secret) {
        found.secret = *secret;
        wipe(*secret);
    } else if (secret.error().kind == platform::StoreError::Kind::silent) {
        found.unread = secret.error().message;
    }
    return found;
}

ErrorOr<void> Secrets::remember(const std::string& account, const std::string& secret, bool persist) {
    ErrorOr<void> stored;
    if (persist) {
        if (!store_) {
            stored = fail(kNoSecretService);
        } else if (auto written = store_->write(account, secret); !written) {
            // A service that did not answer says so; otherwise the commonest cause in words
            // of this program, while a service that answers and refuses (a locked keyring)
            // has its own text.
            using Kind = platform::StoreError::Kind;
            if (written.error().kind != Kind::silent && !store_->available()) stored = fail(kNoSecretService);
            else stored = fail(written.error().message);
        }
    }
    std::lock_guard lock(mutex_);
    auto& slot = memory_[account];
    wipe(slot);
    slot = secret;
    return stored;
}

void Secrets::forget(const std::string& account) {
    {
        std::lock_guard lock(mutex_);
        auto it = memory_.find(account);
        if (it != memory_.end()) {
            wipe(it->second);
            memory_.erase(it);
        }
    }
    if (store_) (void)store_->remove(account);  // deleted, absent or refused: all the same
}

bool Secrets::saved(const std::string& account) const {
    {
        std::lock_guard lock(mutex_);
        if (memory_.contains(account)) return true;
    }
    auto secret = in_store(account);
    if (!secret) return false;
    wipe(*secret);
    return true;
}

bool secret_saved(const Secrets& secrets, const Host& host) { return secrets.saved(secret_account(host)); }

void secret_forget(Secrets& secrets, const Host& host, const std::vector<Host>& keep) {
    const std::string account = secret_account(host);
    for (const auto& other : keep) {
        if (secret_account(other) == account) return;  // another host still uses it
    }
    secrets.forget(account);
}

}  // namespace velmora::secrets
