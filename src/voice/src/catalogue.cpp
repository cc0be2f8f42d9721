/*
 * Describes the speech models that can be downloaded and where they lie on the disk. An id leads
 * through find_model to a ModelSpec, and the path helpers turn that spec and the models folder
 * into the name of the finished file or of its partial download. The byte count in the spec
 * decides whether a model counts as installed, while its digest is compared only by the download,
 * before the rename.
 */
#include "velmora/voice/catalogue.h"

#include <sys/stat.h>

#include <cstdlib>
#include <velmora/base/texts.h>

namespace velmora::voice {

// File name, SHA-256 and byte count describe one exact file and must change together. The digest
// stays in lower-case hex because the download compares it with the output of hex_lower as plain
// text.
const std::array<ModelSpec, 4> kModelCatalogue{{
    {"base", texts::kModelSmall.de, texts::kModelSmallNote.de, "ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465},
    {"small", texts::kModelMedium.de, texts::kModelMediumNote.de, "ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487601967},
    {"turbo-q5", texts::kModelLarge.de, texts::kModelLargeNote.de, "ggml-large-v3-turbo-q5_0.bin",
     "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195},
    {"turbo", texts::kModelMaximum.de, texts::kModelMaximumNote.de, "ggml-large-v3-turbo.bin",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", 1624555275},
}};

// The pointer leads into the constant table, so it stays valid and must not be freed.
ErrorOr<const ModelSpec*> find_model(std::string_view id) {
    for (const auto& spec : kModelCatalogue) {
        if (spec.id == id) return &spec;
    }
    return fail(kUnknownModel);
}

std::uint64_t file_size(const std::filesystem::path& path) {
    struct stat st {};
    // A missing file and a failing stat both count as 0 bytes, so a download without a partial
    // file starts from the beginning.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::filesystem::path models_folder(const std::filesystem::path& data_dir) { return data_dir / "models"; }

std::filesystem::path model_file(const std::filesystem::path& models, const ModelSpec& spec) {
    return models / std::string(spec.file);
}

std::filesystem::path partial_file(const std::filesystem::path& models, const ModelSpec& spec) {
    return models / (std::string(spec.file) + ".part");
}

bool model_installed(const std::filesystem::path& models, const ModelSpec& spec) {
    // Only the size is compared, which keeps the check cheap. The name is qualified because the
    // path argument would otherwise bring std::filesystem::file_size into the overload set too.
    return voice::file_size(model_file(models, spec)) == spec.bytes;
}

std::string model_base_url() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("VELMORA_MODEL_BASE_URL"); env && *env) return env;
    return VELMORA_MODEL_BASE_URL;
}

}  // namespace velmora::voice
