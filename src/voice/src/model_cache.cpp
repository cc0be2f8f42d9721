/*
 * Keeps at most one speech model in the cache and remembers which models failed to load.
 * Preloading and recognition both go through ensure_model, which reuses the cached model or frees
 * it and loads the wanted one. The mutex of the ModelCache guards the slot and is held by whoever
 * calls ensure_model; BrokenModels has a lock of its own. Deleting a model takes the cache mutex
 * as well, but gives up at once when it is busy.
 */
#include "velmora/voice/model_cache.h"

#include <whisper.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "processor.h"
#include "velmora/base/utf8.h"
#include "velmora/platform/os_error.h"
#include <velmora/base/texts.h>

namespace velmora::voice {

namespace {

constexpr const char* kNotInstalled = texts::kModelNotInstalled.c_str();
constexpr const char* kNoContext = "Failed to create a new whisper context.";
constexpr const char* kOldProcessor = texts::kOldProcessor.c_str();

std::string load_error(const std::string& cause) { return texts::kModelNotLoaded(cause); }

// Every field of the library's context parameters, in its field order; none is left to a
// library default.
whisper_context_params context_params(bool use_gpu) {
    // The struct starts uninitialised, so a field that a newer library adds must be set here too.
    whisper_context_params p;
    p.use_gpu = use_gpu;
    p.flash_attn = false;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    p.dtw_n_top = -1;
    p.dtw_aheads.n_heads = 0;
    p.dtw_aheads.heads = nullptr;
    p.dtw_mem_size = 134217728;
    return p;
}

// Removes a file; its absence counts as success. The errno of any other failure.
int remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

}  // namespace

// Runs when the last shared_ptr goes, which may be the one a recognition state holds and not the
// one in the cache.
SpeechModel::~SpeechModel() { whisper_free(context_); }

void BrokenModels::insert(std::string_view id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
}

void BrokenModels::erase(std::string_view id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
}

bool BrokenModels::contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
}

ErrorOr<std::shared_ptr<SpeechModel>> load_model(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // c_str() would end at the null byte and name another file: "/m\0x" would open "/m". The
    // message gives index 2 here.
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        return fail(load_error("A null byte was detected in a user-provided string. Index: " + std::to_string(nul)));
    }
    if (!utf8::valid(text)) {
        return fail(load_error("Invalid UTF-8 detected in a string from Whisper. Index: 0"));
    }
    // Tries the GPU first and then the CPU alone, so a failing GPU start doesn't make the model
    // count as broken. No recognition state is made here; transcribe creates one for each run.
    whisper_context* context = whisper_init_from_file_with_params_no_state(text.c_str(), context_params(true));
    if (!context) context = whisper_init_from_file_with_params_no_state(text.c_str(), context_params(false));
    if (!context) return fail(load_error(kNoContext));
    // The SpeechModel owns the context from here on and frees it in its destructor.
    return std::make_shared<SpeechModel>(context);
}

// The caller must hold the mutex of the cache that `slot` belongs to. After success the slot holds
// the model of `spec`; after an error it is empty.
ErrorOr<void> ensure_model(const std::filesystem::path& models, const ModelSpec& spec, std::optional<LoadedModel>& slot,
                           BrokenModels& broken) {
    // A model that is already loaded is reused without another look at its file.
    if (slot && slot->id == spec.id) return {};
    // Freed before the next file is even looked at: two models are never resident together.
    slot.reset();
    if (!model_installed(models, spec)) return fail(kNotInstalled);
    // Not the model's fault: it stays out of the broken set.
    if (!detail::processor_runs_speech()) return fail(load_error(kOldProcessor));
    auto loaded = load_model(model_file(models, spec));
    if (!loaded) {
        // Only a failed load marks a model as broken; a missing file or an unsuitable processor
        // does not.
        broken.insert(spec.id);
        return std::unexpected(loaded.error());
    }
    slot = LoadedModel{spec.id, std::move(*loaded)};
    return {};
}

ErrorOr<void> preload_model(const std::filesystem::path& models, const ModelSpec& spec, ModelCache& cache,
                            BrokenModels& broken) {
    // Waits while a recognition runs, since transcribe holds the same mutex to its end.
    std::lock_guard lock(cache.mutex);
    return ensure_model(models, spec, cache.loaded, broken);
}

ErrorOr<void> delete_model(const std::filesystem::path& models, const ModelSpec& spec, ModelCache& cache,
                           BrokenModels& broken) {
    // Doesn't wait: a running load or recognition holds the mutex, and the caller learns at once
    // that the model is in use.
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return fail(kModelInUse);
    if (cache.loaded && cache.loaded->id == spec.id) cache.loaded.reset();
    // Files that are already absent are no error, so deleting twice succeeds. When the first
    // removal fails, the partial file and the broken mark stay as they are.
    for (const auto& path : {model_file(models, spec), partial_file(models, spec)}) {
        if (const int err = remove_file(path); err != 0) {
            return fail(texts::kModelNotDeleted(platform::os_error_text(err)));
        }
    }
    // A model that is downloaded again after this starts without the old mark.
    broken.erase(spec.id);
    return {};
}

}  // namespace velmora::voice
