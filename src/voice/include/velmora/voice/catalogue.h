#pragma once
// The fixed catalogue of the four speech models, where their files live, and the rules that
// say from the files on disk whether a model is installed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/base/error.h"
#include <velmora/base/texts.h>

namespace velmora::voice {

// One row of the catalogue; constant for the life of the program. Tests may build rows of
// their own (a small synthetic model with its own size and digest) and hand them to the
// download, load and recognition functions, which take a row rather than an id.
struct ModelSpec {
    std::string_view id;      // key of every command and table
    std::string_view name;    // German display name
    std::string_view note;    // German one-line description
    std::string_view file;    // file name inside the models folder
    std::string_view sha256;  // of the complete file, 64 lower-case hex digits
    std::uint64_t bytes;      // exact size of the complete file
};

// base, small, turbo-q5, turbo: ascending size, the order of every listing.
extern const std::array<ModelSpec, 4> kModelCatalogue;

inline constexpr const char* kUnknownModel = texts::kUnknownModel.c_str();

// The first row whose id equals `id` byte for byte, or "Dieses Sprachmodell gibt es nicht.".
ErrorOr<const ModelSpec*> find_model(std::string_view id);

// The size the file system reports for the path, following links; 0 when it is missing or
// unreadable. Never fails.
std::uint64_t file_size(const std::filesystem::path& path);

// `data_dir`/"models"; nothing here creates it.
std::filesystem::path models_folder(const std::filesystem::path& data_dir);
std::filesystem::path model_file(const std::filesystem::path& models, const ModelSpec& spec);
// The partial download: the model file's name with ".part" appended.
std::filesystem::path partial_file(const std::filesystem::path& models, const ModelSpec& spec);

// True when the model file has exactly the row's size; the content is not read.
bool model_installed(const std::filesystem::path& models, const ModelSpec& spec);

// Base URL of the model repository, without a trailing slash: VELMORA_MODEL_BASE_URL when
// set, else the built-in one. Whether it may be used is decided by the download.
std::string model_base_url();

}  // namespace velmora::voice
