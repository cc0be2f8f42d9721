#pragma once
// The one loaded speech model of the process and the set of models whose file failed to
// load. Lock order: the cache's lock before the broken set's; the cache's lock is held for
// a whole load or recognition, the broken set's only for one lookup, insertion or removal.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velmora/base/error.h"
#include "velmora/voice/catalogue.h"
#include <velmora/base/texts.h>

struct whisper_context;

namespace velmora::voice {

// A loaded whisper.cpp context; freed when the last shared handle goes.
class SpeechModel {
public:
    explicit SpeechModel(whisper_context* context) : context_(context) {}
    ~SpeechModel();
    SpeechModel(const SpeechModel&) = delete;
    SpeechModel& operator=(const SpeechModel&) = delete;
    whisper_context* get() const { return context_; }

private:
    whisper_context* context_;
};

struct LoadedModel {
    std::string_view id;  // the catalogue row's own id text
    std::shared_ptr<SpeechModel> context;
};

// At most one loaded model behind one lock.
struct ModelCache {
    std::mutex mutex;
    std::optional<LoadedModel> loaded;
};

// Ids of models whose complete-sized file failed to load; memory only.
class BrokenModels {
public:
    void insert(std::string_view id);
    void erase(std::string_view id);
    bool contains(std::string_view id) const;
    // Runs fn with the set locked, for callers that combine it with a lock of their own.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(ids_);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string_view> ids_;
};

inline constexpr const char* kModelInUse = texts::kModelInUse.c_str();

// Creates a context from the file: graphics device allowed first, then the processor alone.
// Fails with "Das Sprachmodell ließ sich nicht laden: {}".
ErrorOr<std::shared_ptr<SpeechModel>> load_model(const std::filesystem::path& path);

// With the cache's lock held by the caller: makes `slot` hold the row's model, reusing it
// when it is already loaded. The previous model is freed before the new file is looked at.
// A failed load enters the id in `broken`.
ErrorOr<void> ensure_model(const std::filesystem::path& models, const ModelSpec& spec, std::optional<LoadedModel>& slot,
                           BrokenModels& broken);

// Locks the cache (waiting for a running load or recognition) and runs ensure_model.
ErrorOr<void> preload_model(const std::filesystem::path& models, const ModelSpec& spec, ModelCache& cache,
                            BrokenModels& broken);

// Deletes the model's file and its partial download, unloading it when it is the loaded
// one. Never waits for the cache: a held lock fails with "Das Modell wird gerade benutzt.".
// The caller has checked that no download of the model runs.
ErrorOr<void> delete_model(const std::filesystem::path& models, const ModelSpec& spec, ModelCache& cache,
                           BrokenModels& broken);

}  // namespace velmora::voice
