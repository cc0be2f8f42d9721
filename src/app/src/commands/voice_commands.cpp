// Voice dictation: the model list, download, cancel and delete, loading, recognition and the
// graphics-device probe. Lookups and table changes run here; downloads, loads, recognitions
// and the probe run on the blocking pool.
#include <exception>

#include "../dispatch/voice_request.h"
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/voice/catalogue.h"
#include "velmora/voice/download.h"
#include "velmora/voice/gpu.h"
#include "velmora/voice/model_cache.h"
#include "velmora/voice/transcribe.h"
#include <velmora/base/texts.h>

namespace velmora::app::commands {

namespace {

constexpr const char* kAlreadyDownloading = texts::kAlreadyDownloading.c_str();
constexpr const char* kDownloadRunning = texts::kDownloadRunning.c_str();

// Removes a model's entry from `downloads` when the download ends, whatever the outcome
// (an escaping exception included), so that a new download of it may start.
struct DownloadEntry {
    std::shared_ptr<AppState> state;
    std::string_view id;
    ~DownloadEntry() {
        state->downloads.with([this](auto& downloads) { downloads.erase(id); });
    }
};

}  // namespace

void voice_models(Call& call, voice_models_args&) {
    auto& state = call.state();
    const auto models = voice::models_folder(state.data_dir);
    auto list = nlohmann::ordered_json::array();
    std::array<bool, voice::kModelCatalogue.size()> installed{};
    std::array<bool, voice::kModelCatalogue.size()> downloading{};
    for (std::size_t i = 0; i < voice::kModelCatalogue.size(); ++i) {
        installed[i] = voice::model_installed(models, voice::kModelCatalogue[i]);
    }
    state.downloads.with([&](auto& downloads) {
        state.broken_models->with([&](const auto& broken) {
            for (std::size_t i = 0; i < voice::kModelCatalogue.size(); ++i) {
                const auto id = voice::kModelCatalogue[i].id;
                downloading[i] = downloads.contains(id);
                if (broken.contains(id)) installed[i] = false;
            }
        });
    });
    for (std::size_t i = 0; i < voice::kModelCatalogue.size(); ++i) {
        const auto& spec = voice::kModelCatalogue[i];
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["id"] = spec.id;
        entry["name"] = spec.name;
        entry["note"] = spec.note;
        entry["bytes"] = spec.bytes;
        entry["installed"] = installed[i];
        entry["loaded"] = voice::file_size(voice::partial_file(models, spec));
        entry["downloading"] = downloading[i];
        list.push_back(std::move(entry));
    }
    call.resolve(std::move(list));
}

void voice_cancel(Call& call, voice_cancel_args& args) {
    auto& [id] = args;
    call.state().downloads.with([&](auto& downloads) {
        if (auto it = downloads.find(id); it != downloads.end()) it->second->store(true);
    });
    call.resolve(nullptr);
}

void voice_delete(Call& call, voice_delete_args& args) {
    auto& [id] = args;
    auto spec = voice::find_model(id);
    if (!spec) return call.reject(spec.error());
    auto& state = call.state();
    const bool downloading = state.downloads.with([&](auto& downloads) { return downloads.contains((*spec)->id); });
    if (downloading) return call.reject(kDownloadRunning);
    auto deleted = voice::delete_model(voice::models_folder(state.data_dir), **spec, *state.model_cache,
                                       *state.broken_models);
    if (!deleted) return call.reject(deleted.error());
    call.resolve(nullptr);
}

void voice_download(Call& call, voice_download_args& args) {
    auto& [id] = args;
    auto spec = voice::find_model(id);
    if (!spec) return call.reject(spec.error());
    const voice::ModelSpec& row = **spec;
    auto flag = make_cancel_flag();
    auto state = call.shared_state();
    const bool inserted = state->downloads.with(
        [&](auto& downloads) { return downloads.emplace(row.id, flag).second; });
    if (!inserted) return call.reject(kAlreadyDownloading);
    run_blocking(call, [state, &row, flag](Call& c) {
        std::optional<ErrorOr<voice::DownloadOutcome>> outcome;
        {
            DownloadEntry entry{state, row.id};
            outcome = voice::download_model(voice::models_folder(state->data_dir), row, flag, voice::model_base_url());
        }
        if (!*outcome) return c.reject(outcome->error());
        if (**outcome) state->broken_models->erase(row.id);
        c.resolve(**outcome);
    });
}

void voice_preload(Call& call, voice_preload_args& args) {
    auto& [id] = args;
    auto spec = voice::find_model(id);
    if (!spec) return call.reject(spec.error());
    const voice::ModelSpec& row = **spec;
    auto models = voice::models_folder(call.state().data_dir);
    auto cache = call.state().model_cache;
    auto broken = call.state().broken_models;
    run_blocking(call, [models, &row, cache, broken](Call& c) {
        auto ready = voice::preload_model(models, row, *cache, *broken);
        if (!ready) return c.reject(ready.error());
        c.resolve(nullptr);
    });
}

void voice_transcribe(Call& call, voice_transcribe_args& args) {
    auto& [request] = args;
    auto spec = voice::find_model(request.model);
    if (!spec) return call.reject(spec.error());
    const voice::ModelSpec& row = **spec;
    auto models = voice::models_folder(call.state().data_dir);
    auto cache = call.state().model_cache;
    auto broken = call.state().broken_models;
    run_blocking(call, [models, &row, cache, broken, samples = std::move(request.samples),
                        lang = std::move(request.lang)](Call& c) {
        auto text = voice::transcribe(models, row, samples, lang, *cache, *broken);
        if (!text) return c.reject(text.error());
        c.resolve(*text);
    });
}

void voice_gpu(Call& call, voice_gpu_args&) {
    run_blocking(call, [](Call& c) {
        std::optional<voice::GpuInfo> gpu;
        try {
            gpu = voice::probe_gpu();
        } catch (...) {
            gpu.reset();  // a failed probe reads as "no graphics device"
        }
        if (!gpu) return c.resolve(nullptr);
        nlohmann::ordered_json info = nlohmann::ordered_json::object();
        info["name"] = gpu->name;
        info["discrete"] = gpu->discrete;
        c.resolve(std::move(info));
    });
}

}  // namespace velmora::app::commands
