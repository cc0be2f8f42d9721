/*
 * Turns audio samples into cleaned text with the whisper library. transcribe locks the model
 * cache, has ensure_model provide the model, runs the recognition in a fresh state and joins the
 * segments. clean_transcript then trims the text and empties it when it is only a bracketed remark
 * or a known phantom phrase. An empty string is therefore a normal result and not an error.
 */
#include "velmora/voice/transcribe.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <vector>

#include "velmora/base/utf8.h"
#include <velmora/base/texts.h>

namespace velmora::voice {

namespace {

// Lower-case texts a model tends to produce from silence or noise; a result that is one of
// them (ignoring case and trailing punctuation) is dropped.
constexpr std::array<std::string_view, 13> kPhantomPhrases{
    "vielen dank",
    "danke",
    "danke schön",
    "danke fürs zuschauen",
    "vielen dank fürs zuschauen",
    "thank you",
    "thanks for watching",
    "untertitel der amara.org-community",
    "untertitel von stephanie geiges",
    "продолжение следует",
    "спасибо за просмотр",
    "субтитры сделал dimatorzok",
    "субтитры создавал dimatorzok",
};

std::string failed(const std::string& cause) { return texts::kRecognitionFailed(cause); }

std::string full_error(int code) {
    switch (code) {
        case -1: return "Failed to calculate the spectrogram for some reason.";
        case 7: return "Failed to run the encoder.";
        case 8: return "Failed to run the decoder.";
        default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
    }
}

// The text without characters of the White_Space property at both ends.
icu::UnicodeString trim_white(const icu::UnicodeString& s) {
    int32_t begin = 0;
    int32_t end = s.length();
    while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
    while (end > begin) {
        const int32_t prev = s.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(s.char32At(prev))) break;
        end = prev;
    }
    return icu::UnicodeString(s, begin, end - begin);
}

// The ASCII punctuation ranges and the ellipsis U+2026.
bool trailing_punctuation(UChar32 c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126) ||
           c == 0x2026;
}

// Releases a recognition state; it also holds the context for its lifetime.
struct StateHandle {
    whisper_state* state;
    std::shared_ptr<SpeechModel> context;
    // The state goes before the context it was made from, because releasing the context may free
    // the model.
    ~StateHandle() {
        if (state) whisper_free_state(state);
        context.reset();
    }
};

}  // namespace

unsigned recognition_threads(unsigned n) {
    if (n == 0) n = 4;
    // Up to 4 processors are all used, beyond that half of them, and never more than 8 threads: 4
    // gives 4, 6 gives 3, 16 and 32 both give 8. An unknown count of 0 is treated as 4.
    const unsigned threads = n <= 4 ? n : n / 2;
    return std::min(threads, 8u);
}

std::string clean_transcript(std::string_view text) {
    const auto t = trim_white(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
    if (t.isEmpty()) return {};
    const UChar32 first = t.char32At(0);
    const UChar32 last = t.char32At(t.length() - 1);
    // Drops descriptions of sounds such as "[Musik]".
    if ((first == '(' && last == ')') || (first == '[' && last == ']')) return {};
    // Only the comparison key loses its punctuation. "Vielen Dank!" becomes "vielen dank" and is
    // dropped, while "Danke, bis morgen." matches no phrase and is returned with its full stop.
    int32_t end = t.length();
    while (end > 0) {
        const int32_t prev = t.moveIndex32(end, -1);
        if (!trailing_punctuation(t.char32At(prev))) break;
        end = prev;
    }
    // Trimmed a second time because removing punctuation can bare a space: "Danke !" leaves "Danke
    // " first.
    auto key = trim_white(icu::UnicodeString(t, 0, end));
    // The root locale keeps the result independent of the system language; Turkish rules would
    // turn "I" into a dotless letter and miss "THANKS FOR WATCHING".
    key.toLower(icu::Locale::getRoot());
    std::string key_utf8;
    key.toUTF8String(key_utf8);
    if (std::find(kPhantomPhrases.begin(), kPhantomPhrases.end(), key_utf8) != kPhantomPhrases.end()) return {};
    std::string out;
    t.toUTF8String(out);
    return out;
}

ErrorOr<std::string> transcribe(const std::filesystem::path& models, const ModelSpec& spec,
                                std::span<const float> samples, const std::string& lang, ModelCache& cache,
                                BrokenModels& broken) {
    // Held until the function returns, so recognitions run one after another and the model can be
    // neither replaced nor deleted meanwhile.
    std::lock_guard lock(cache.mutex);
    if (auto ready = ensure_model(models, spec, cache.loaded, broken); !ready) {
        return std::unexpected(ready.error());
    }
    std::vector<float> padded(samples.begin(), samples.end());
    // Short recordings are filled up with silence to the minimum length; longer ones stay
    // unchanged.
    if (padded.size() < kMinSamples) padded.resize(kMinSamples, 0.0f);

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    // A language code the library doesn't know falls back to automatic detection. Only the pointer
    // is stored, so `lang` must outlive the recognition call, which it does as the caller's
    // string.
    params.language = whisper_lang_id(lang.c_str()) == -1 ? "auto" : lang.c_str();
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; that is passed on as 0, which recognition_threads takes as
    // unknown.
    params.n_threads = static_cast<int>(recognition_threads(online > 0 ? static_cast<unsigned>(online) : 0));
    params.suppress_nst = true;
    // The four print switches keep the library from writing the transcript and its progress to the
    // output.
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;

    // A new state for each run carries nothing over from earlier recordings. Being declared after
    // the lock, it is destroyed before the mutex is released, so its hold on the model is gone
    // when another thread enters ensure_model.
    StateHandle state{whisper_init_state(cache.loaded->context->get()), cache.loaded->context};
    if (!state.state) return fail(failed("Failed to create a new whisper context."));
    const int rc = whisper_full_with_state(state.context->get(), state.state, params, padded.data(),
                                           static_cast<int>(padded.size()));
    if (rc != 0) return fail(failed(full_error(rc)));
    std::string joined;
    const int segments = whisper_full_n_segments_from_state(state.state);
    for (int i = 0; i < segments; ++i) {
        const char* segment = whisper_full_get_segment_text_from_state(state.state, i);
        // One missing segment fails the whole recognition instead of returning a text with a gap.
        if (!segment) return fail(failed("Whisper returned a null pointer."));
        joined += utf8::lossy(segment);
    }
    return clean_transcript(joined);
}

}  // namespace velmora::voice
