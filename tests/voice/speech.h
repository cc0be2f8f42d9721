#pragma once
// Speech samples for the recognition tests: a sentence spoken by espeak-ng and turned by sox
// into 16 kHz mono 32-bit float samples, low byte first. The same text gives the same
// samples on every run.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace velmora::test {

// The raw sample bytes; empty when either tool fails.
inline std::string spoken_bytes(const std::filesystem::path& scratch, const std::string& text) {
    const auto wav = scratch / "speech.wav";
    const auto raw = scratch / "speech.raw";
    // Paths come from mkdtemp and the text from the test itself: no quoting hazards.
    const std::string speak = "espeak-ng -v de -w '" + wav.string() + "' '" + text + "' 2>/dev/null";
    const std::string convert = "sox '" + wav.string() + "' -r 16000 -c 1 -b 32 -e floating-point -L '" + raw.string() +
                                "' 2>/dev/null";
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
    return testing::read_file(raw);
}

inline std::vector<float> to_samples(const std::string& bytes) {
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

}  // namespace velmora::test
