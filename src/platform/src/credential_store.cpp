// The credential store over the Secret Service (libsecret). One item per account, found by
// the attributes service = "Velmora" and account = the secret account.
//
// Every call is a job for the store's one thread, which runs libsecret's blocking calls
// with a cancellable; the caller waits on the job for at most kSecretServiceWait (longer
// only while the keyring shows a prompt) and cancels it when that passes. The thread
// learns of a prompt through a service type of its own whose prompt methods mark the
// running job: libsecret runs a prompt through these methods, on the calling thread.
#include "velmora/platform/credential_store.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <velmora/base/texts.h>

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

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

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// What a call shares between the caller and the store's thread. The caller waits until the
// job is finished, or gives it up when its deadline passes while no prompt is shown.
struct Job {
    Job() : cancellable(g_cancellable_new()) {}
    virtual ~Job() { g_object_unref(cancellable); }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // The libsecret calls, on the store's thread.
    virtual void run(GCancellable* cancel) = 0;
    // Drops what the caller no longer takes (a late secret), on the store's thread.
    virtual void drop() {}

    GCancellable* const cancellable;
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point deadline;
    bool prompting = false;
    bool finished = false;
    bool abandoned = false;
};

// The job the store's thread is running, for the prompt methods below.
thread_local Job* running_job = nullptr;

void prompt_started() {
    if (running_job == nullptr) return;
    std::lock_guard lock(running_job->mutex);
    running_job->prompting = true;
    running_job->changed.notify_all();
}

// The person answered (or dismissed) the prompt: the service's own answers are bounded
// again, counted from now.
void prompt_ended(Clock::duration wait) {
    if (running_job == nullptr) return;
    std::lock_guard lock(running_job->mutex);
    running_job->prompting = false;
    running_job->deadline = Clock::now() + wait;
    running_job->changed.notify_all();
}

}  // namespace
}  // namespace velmora::platform

// A Secret Service proxy that reports the prompts it runs (GObject type boilerplate).
extern "C" {
typedef struct {
    SecretService parent;
} VelmoraSecretService;
typedef struct {
    SecretServiceClass parent_class;
} VelmoraSecretServiceClass;
}

G_DEFINE_TYPE(VelmoraSecretService, velmora_secret_service, SECRET_TYPE_SERVICE)

static GVariant* velmora_secret_service_prompt_sync(SecretService* self, SecretPrompt* prompt,
                                                    GCancellable* cancellable, const GVariantType* return_type,
                                                    GError** error) {
    velmora::platform::prompt_started();
    GVariant* result = SECRET_SERVICE_CLASS(velmora_secret_service_parent_class)
                           ->prompt_sync(self, prompt, cancellable, return_type, error);
    velmora::platform::prompt_ended(velmora::platform::kSecretServiceWait);
    return result;
}

static void velmora_secret_service_prompt_async(SecretService* self, SecretPrompt* prompt,
                                                const GVariantType* return_type, GCancellable* cancellable,
                                                GAsyncReadyCallback callback, gpointer user_data) {
    velmora::platform::prompt_started();
    SECRET_SERVICE_CLASS(velmora_secret_service_parent_class)
        ->prompt_async(self, prompt, return_type, cancellable, callback, user_data);
}

static GVariant* velmora_secret_service_prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
    velmora::platform::prompt_ended(velmora::platform::kSecretServiceWait);
    return SECRET_SERVICE_CLASS(velmora_secret_service_parent_class)->prompt_finish(self, result, error);
}

static void velmora_secret_service_init(VelmoraSecretService*) {}

static void velmora_secret_service_class_init(VelmoraSecretServiceClass* klass) {
    auto* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = velmora_secret_service_prompt_sync;
    service->prompt_async = velmora_secret_service_prompt_async;
    service->prompt_finish = velmora_secret_service_prompt_finish;
}

namespace velmora::platform {
namespace {

// A GError as the store's failure; `fallback` when it carries no text.
StoreError take_error(GError* error, const char* fallback) {
    StoreError e;
    e.message = error != nullptr && error->message != nullptr ? error->message : fallback;
    if (error != nullptr) g_error_free(error);
    return e;
}

// The account's attributes, freed with the holder.
struct Attributes {
    explicit Attributes(const std::string& account)
        : table(secret_attributes_build(schema(), "service", kService, "account", account.c_str(), nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

// A fresh proxy of the session's Secret Service, with a session open for secrets.
struct Service {
    Service(GCancellable* cancel, StoreError& failure) {
        GError* error = nullptr;
        proxy = secret_service_open_sync(velmora_secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                         cancel, &error);
        if (proxy == nullptr) failure = take_error(error, texts::kSecretServiceUnreachable.c_str());
    }
    ~Service() {
        if (proxy != nullptr) g_object_unref(proxy);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    SecretService* proxy = nullptr;
};

// A job whose outcome is a store error, or none when it did what it was asked.
struct StoreJob : Job {
    std::optional<StoreError> answer = StoreError{};
};

struct AvailableJob final : Job {
    void run(GCancellable* cancel) override {
        StoreError failure;
        Service service(cancel, failure);
        answer = service.proxy != nullptr;
    }
    bool answer = false;
};

struct ReadJob final : StoreJob {
    explicit ReadJob(std::string_view account) : account(account) {}
    ~ReadJob() override { wipe(secret); }
    void run(GCancellable* cancel) override {
        StoreError failure;
        Service service(cancel, failure);
        if (service.proxy == nullptr) {
            answer = failure;
            return;
        }
        Attributes attributes(account);
        GError* error = nullptr;
        SecretValue* value = secret_service_lookup_sync(service.proxy, schema(), attributes.table, cancel, &error);
        if (error != nullptr) {
            if (value != nullptr) secret_value_unref(value);
            answer = take_error(error, texts::kSecretServiceUnreadable.c_str());
            return;
        }
        if (value == nullptr) {
            answer = StoreError{StoreError::Kind::absent, texts::kNoStoredSecret()};
            return;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        secret.assign(bytes, length);
        secret_value_unref(value);  // the service's copy lives in wiped memory
        answer = std::nullopt;
    }
    void drop() override { wipe(secret); }

    std::string account;
    std::string secret;
};

struct WriteJob final : StoreJob {
    WriteJob(std::string_view account, std::string_view value) : account(account), value(value) {}
    ~WriteJob() override { wipe(value); }
    void run(GCancellable* cancel) override {
        StoreError failure;
        Service service(cancel, failure);
        if (service.proxy == nullptr) {
            answer = failure;
            return;
        }
        Attributes attributes(account);
        const std::string label = std::string(kService) + " " + account;
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        wipe(value);
        GError* error = nullptr;
        const gboolean ok = secret_service_store_sync(service.proxy, schema(), attributes.table,
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), secret, cancel, &error);
        secret_value_unref(secret);
        if (!ok) {
            answer = take_error(error, texts::kSecretServiceUnwritable.c_str());
            return;
        }
        if (error != nullptr) g_error_free(error);
        answer = std::nullopt;
    }
    void drop() override { wipe(value); }

    std::string account;
    std::string value;
};

struct RemoveJob final : StoreJob {
    explicit RemoveJob(std::string_view account) : account(account) {}
    void run(GCancellable* cancel) override {
        StoreError failure;
        Service service(cancel, failure);
        if (service.proxy == nullptr) {
            answer = failure;
            return;
        }
        Attributes attributes(account);
        GError* error = nullptr;
        secret_service_clear_sync(service.proxy, schema(), attributes.table, cancel, &error);
        if (error != nullptr) {
            answer = take_error(error, texts::kSecretServiceUnreachable.c_str());
            return;
        }
        answer = std::nullopt;
    }

    std::string account;
};

StoreError silent() { return StoreError{StoreError::Kind::silent, texts::kSecretServiceTimedOut()}; }

class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore() : thread_([this] { serve(); }) {}

    ~SecretServiceStore() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto& job : queue_) abandon(*job);
            if (current_) g_cancellable_cancel(current_->cancellable);
        }
        queued_.notify_all();
        thread_.join();
    }

    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    bool available() override {
        auto job = std::make_shared<AvailableJob>();
        return await(job) && job->answer;
    }

    StoreResult<std::string> read(std::string_view account) override {
        auto job = std::make_shared<ReadJob>(account);
        if (auto done = settle(job); !done) return std::unexpected(done.error());
        return std::move(job->secret);  // nothing of it stays behind in the job
    }

    StoreResult<void> write(std::string_view account, std::string_view secret) override {
        return settle(std::make_shared<WriteJob>(account, secret));
    }

    StoreResult<void> remove(std::string_view account) override { return settle(std::make_shared<RemoveJob>(account)); }

private:
    // Runs the job and says how it ended: silent when the service did not answer in time.
    StoreResult<void> settle(const std::shared_ptr<StoreJob>& job) {
        if (!await(job)) return std::unexpected(silent());
        if (job->answer) return std::unexpected(*job->answer);
        return {};
    }

    static void abandon(Job& job) {
        std::lock_guard lock(job.mutex);
        job.abandoned = true;
    }

    // Queues the job and waits for it: false when the service did not answer in time (the
    // job is then cancelled and whatever it still brings is dropped).
    bool await(const std::shared_ptr<Job>& job) {
        job->deadline = Clock::now() + kSecretServiceWait;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            queue_.push_back(job);
        }
        queued_.notify_one();
        std::unique_lock lock(job->mutex);
        for (;;) {
            if (job->finished) return true;
            if (job->prompting) {
                job->changed.wait(lock);  // the person's pace
                continue;
            }
            if (job->changed.wait_until(lock, job->deadline) == std::cv_status::timeout && !job->finished &&
                !job->prompting && Clock::now() >= job->deadline)
                break;
        }
        job->abandoned = true;
        lock.unlock();
        g_cancellable_cancel(job->cancellable);
        return false;
    }

    void serve() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
                current_ = job;
            }
            bool skip;
            {
                std::lock_guard lock(job->mutex);
                skip = job->abandoned;  // its caller has stopped waiting: nobody takes the answer
            }
            if (!skip) {
                running_job = job.get();
                job->run(job->cancellable);
                running_job = nullptr;
            }
            {
                std::lock_guard lock(job->mutex);
                job->finished = true;
                if (job->abandoned) job->drop();
                job->changed.notify_all();
            }
            std::lock_guard lock(mutex_);
            current_.reset();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::shared_ptr<Job> current_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace velmora::platform
