#pragma once
// Recognition of one stretch of 16 kHz mono samples with the loaded model, and the cleaning
// of the result (bracketed remarks and the phrases a model makes up from silence go).
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/error.h"
#include "velmora/voice/catalogue.h"
#include "velmora/voice/model_cache.h"

namespace velmora::voice {

// Shorter recordings are padded with silence to this many samples (1.1 s).
inline constexpr std::size_t kMinSamples = 17600;

// Threads for one recognition from the processor count `n` (0 counts as 4): n up to 4, else
// n / 2, at most 8.
unsigned recognition_threads(unsigned n);

// The joined segment text without its white space at both ends; empty when it is a bracketed
// remark or, ignoring case and trailing punctuation, one of the known phantom phrases.
std::string clean_transcript(std::string_view text);

// The recognition job: locks the cache for the whole run, makes sure the row's model is
// loaded, runs a greedy full transcription in `lang` ("auto" when the library does not know
// it) and returns the cleaned text, or one German text.
ErrorOr<std::string> transcribe(const std::filesystem::path& models, const ModelSpec& spec,
                                std::span<const float> samples, const std::string& lang, ModelCache& cache,
                                BrokenModels& broken);

}  // namespace velmora::voice
