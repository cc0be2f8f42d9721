#pragma once
// A whisper model file made up for tests: a valid header and hyper-parameters, mel filters,
// a vocabulary that holds " ", " -" and " '", and every tensor the loader expects, filled
// with small pseudo-random weights from a fixed seed (the same file on every run).
//
// Random weights alone make a decoder that rambles until its context is full, which is slow
// and says nothing. So the decoder is scripted: its blocks add nothing to the residual
// stream (their output projections are zero, the computation is still done in full), and
// the positional embedding of each decoder position points at one token: the script's
// words from the first free position on, end-of-text everywhere else. The encoder runs on
// the samples as usual.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct ModelDims {
    std::int32_t n_vocab = 51865;  // multilingual, so language ids and "auto" work
    std::int32_t n_audio_ctx = 1500;
    std::int32_t n_audio_state = 64;
    std::int32_t n_audio_head = 2;
    std::int32_t n_audio_layer = 2;
    std::int32_t n_text_ctx = 448;
    std::int32_t n_text_state = 64;
    std::int32_t n_text_head = 2;
    std::int32_t n_text_layer = 2;
    std::int32_t n_mels = 80;
    std::int32_t ftype = 1;  // 1: f16 weights, 0: f32
};

// Token ids of the scripted words (their texts are kScriptWords).
inline constexpr std::int32_t kScriptFirstToken = 1000;
inline const char* const kScriptWords[] = {" Hallo", " Welt", " Vielen", " Dank"};
inline constexpr std::int32_t kTimestampBegin = 50364;  // "<|0.00|>" of a multilingual vocabulary

struct Script {
    std::int32_t first_position = 3;  // after sot, language, transcribe, no-timestamps
    std::vector<std::int32_t> tokens{kScriptFirstToken, kScriptFirstToken + 1};  // " Hallo Welt"
};

// The shapes of the published "base" model (74 M parameters).
inline ModelDims base_dims() {
    ModelDims d;
    d.n_audio_state = d.n_text_state = 512;
    d.n_audio_head = d.n_text_head = 8;
    d.n_audio_layer = d.n_text_layer = 6;
    return d;
}

// Writes the model. With `exact_bytes` the vocabulary is padded so that the file has exactly
// that size (false when the tensors alone are larger). Returns false on a write failure.
bool write_synthetic_model(const std::filesystem::path& path, const ModelDims& dims, const Script& script = {},
                           std::optional<std::uint64_t> exact_bytes = std::nullopt);

// One line describing the dimensions, for benchmark output.
std::string describe(const ModelDims& dims);

}  // namespace velmora::test
