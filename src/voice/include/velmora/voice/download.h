#pragma once
// The resumable model download: one GET (resumed with "Range") streamed into the model's
// ".part" file, accepted only when its size and SHA-256 equal the catalogue row's, and then
// renamed to the model file in one step.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "velmora/base/cancel_flag.h"
#include "velmora/base/error.h"
#include "velmora/voice/catalogue.h"

namespace velmora::voice {

// Time limits of one download. The defaults are the program's; tests shorten them.
struct DownloadLimits {
    std::chrono::milliseconds connect{20000};  // establishing the connection
    std::chrono::milliseconds stall{60000};    // without body data; also the wait for the answer's head
    std::chrono::milliseconds poll{200};       // longest wait between two looks at the cancel flag
};

// Outcome of a download that did not fail: true finished and verified, false cancelled.
using DownloadOutcome = bool;

// Runs the whole download on the calling thread (a blocking-pool job); the body is read by
// a separate reader thread that ends on its own. `base_url` is the repository's base URL
// (model_base_url() in the program); the model's URL is base_url + "/" + spec.file.
// Returns true, false (cancelled through `cancel`) or one German text.
ErrorOr<DownloadOutcome> download_model(const std::filesystem::path& models, const ModelSpec& spec,
                                        const CancelFlag& cancel, const std::string& base_url,
                                        const DownloadLimits& limits = {});

// The SHA-256 of the file's whole content as 64 lower-case hex digits, or the errno of the
// failed read.
std::expected<std::string, int> sha256_file_hex(const std::filesystem::path& path);

// The German text for a failed folder creation, open, write, hash or rename: a full disk
// gets its own sentence, anything else names the system's description.
std::string model_save_error(int error_number);

}  // namespace velmora::voice
