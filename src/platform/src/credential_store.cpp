// The credential store over the Secret Service (libsecret). One item per account, found by
// the attributes service = "Velmora" and account = the secret account.
#include "velmora/platform/credential_store.h"

#include <libsecret/secret.h>
#include <velmora/base/texts.h>

namespace velmora::platform {
namespace {

constexpr const char* kService = "Velmora";

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.velmora.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// Takes a GError and turns it into an Error value.
Error take_error(GError* error, const char* fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return Error{text};
}

class SecretServiceStore final : public CredentialStore {
public:
    bool available() override {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service == nullptr) {
            if (error != nullptr) g_error_free(error);
            return false;
        }
        g_object_unref(service);
        return true;
    }

    ErrorOr<std::string> read(std::string_view account) override {
        std::string name(account);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService, "account",
                                                    name.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_error(error, texts::kSecretServiceUnreadable.c_str()));
        if (secret == nullptr) return fail(texts::kNoStoredSecret());
        std::string out(secret);
        secret_password_free(secret);  // wipes the returned copy
        return out;
    }

    ErrorOr<void> write(std::string_view account, std::string_view secret) override {
        std::string name(account);
        std::string value(secret);
        std::string label = std::string(kService) + " " + name;
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "service", kService, "account", name.c_str(),
                                                 nullptr);
        secret_password_wipe(value.data());
        if (!ok) return std::unexpected(take_error(error, texts::kSecretServiceUnwritable.c_str()));
        return {};
    }

    ErrorOr<void> remove(std::string_view account) override {
        std::string name(account);
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", name.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(take_error(error, texts::kSecretServiceUnreachable.c_str()));
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace velmora::platform
